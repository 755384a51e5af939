#include "framework/Controls.h"

#include "framework/CWnd.h"
#include "framework/TextCodec.h"

#include <QAbstractListModel>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QValidator>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

// Keeps a user's edit within the field's limit in characters: a typed character
// past the limit is refused, pasted text is cut so that the field holds the limit.
class CCharLimitValidator : public QValidator
{
public:
    // The edit is also the Qt parent, so the validator is deleted together with it.
    explicit CCharLimitValidator(CLineEditWidget* pEdit) : QValidator(pEdit), m_pEdit(pEdit) {}

    // QLineEdit passes the text as it would be after the edit. The method may rewrite input and
    // pos in place, and Invalid makes the line edit keep its old text.
    State validate(QString& input, int& pos) const override
    {
        // setText runs the validator too. Without this exit, a value the program writes would be
        // cut to the limit or have its line breaks replaced.
        if (m_pEdit->IsProgramWrite())
            return Acceptable;
        // This comes before the limit is checked, so that a pasted CR LF counts as the one blank
        // it becomes and not as two characters.
        if (!m_pEdit->isReadOnly())
            KeepOneLine(input, pos);
        // A limit of 0 or less means no limit. The limit counts code points while QString sizes
        // count UTF-16 units, so the two must not be mixed in the arithmetic below.
        const int limit = m_pEdit->Limit();
        if (limit <= 0 || CountCodePoints(input) <= limit)
            return Acceptable;
        // textChanged, which updates this copy, is emitted only after validation, so here it still
        // holds the text before the edit.
        const QString& before = m_pEdit->PreviousText();
        // The edit replaced a middle part of the old text: the selection (or the
        // cursor) it was made at, when the new text agrees with that; otherwise the
        // longest common ends.
        const qsizetype start = m_pEdit->EditStart(), end = m_pEdit->EditEnd();
        // The common ends alone cannot tell where a repeated character went: with "aaa" before and
        // an "a" typed at position 1, they give prefix 3 and suffix 0, which would put the cursor
        // at the end. That is why the remembered edit position is tried first.
        qsizetype prefix = 0;
        qsizetype suffix = 0;
        // The size test makes sure that the untouched head and tail do not overlap within input;
        // only then can both be compared with the old text and cut off separately.
        if (0 <= start && start <= end && end <= before.size() &&
            input.size() >= start + (before.size() - end) &&
            QStringView(input).left(start) == QStringView(before).left(start) &&
            QStringView(input).right(before.size() - end) == QStringView(before).mid(end)) {
            prefix = start;
            suffix = before.size() - end;
        } else {
            // The suffix may use only what the prefix left over, so that no character is counted
            // in both. From "aa" to "aaa" the prefix takes 2 and the suffix stays 0.
            const qsizetype maxCommon = std::min(before.size(), input.size());
            while (prefix < maxCommon && before.at(prefix) == input.at(prefix))
                ++prefix;
            while (suffix < maxCommon - prefix &&
                   before.at(before.size() - 1 - suffix) == input.at(input.size() - 1 - suffix))
                ++suffix;
        }
        // Never cut between the halves of a surrogate pair.
        if (prefix > 0 && input.at(prefix - 1).isHighSurrogate())
            --prefix;
        // A tail that begins with a low surrogate has its other half in the replaced part. Handing
        // the low half over to that part lets the pair be counted and cut as one character.
        if (suffix > 0 && input.at(input.size() - suffix).isLowSurrogate())
            --suffix;
        const QString head = input.left(prefix);
        const QString tail = input.right(suffix);
        // With limit 5, old text "abcd" and "XYZ" pasted at position 2, input is "abXYZcd": head
        // "ab", tail "cd", room 5 - 2 - 2 = 1. Only "X" goes in, the field becomes "abXcd" and the
        // cursor stands at 3.
        const int room = limit - CountCodePoints(head) - CountCodePoints(tail);
        if (room <= 0)
            return Invalid;
        const QString inserted = LeftCodePoints(input.mid(prefix, input.size() - prefix - suffix), room);
        if (inserted.isEmpty())
            return Invalid;
        input = head + inserted + tail;
        pos = static_cast<int>(head.size() + inserted.size());
        return Acceptable;
    }

private:
    // What the user types or pastes into a single-line field stays one line of
    // text, exactly as it will be sent: each line break (CR LF, CR, LF) becomes one
    // blank, other control characters are dropped; a tab is ordinary text.
    static void KeepOneLine(QString& input, int& pos)
    {
        // Only units below 0x20 count as control characters here; 0x7F and everything above it
        // stay in the text.
        const auto isControl = [](QChar c) { return c.unicode() < 0x20 && c != u'\t'; };
        // The usual keystroke leaves here with input and pos untouched.
        if (std::none_of(input.cbegin(), input.cend(), isControl))
            return;
        QString out;
        out.reserve(input.size());
        int newPos = 0;
        for (qsizetype i = 0; i < input.size(); ++i) {
            const QChar c = input.at(i);
            qsizetype consumed = 1;
            // CR LF is taken as one break by consuming two units. LF followed by CR is two breaks
            // and gives two blanks.
            if (c == u'\r' || c == u'\n') {
                if (c == u'\r' && i + 1 < input.size() && input.at(i + 1) == u'\n')
                    consumed = 2;
                out += QLatin1Char(' ');
            } else if (!isControl(c)) {
                out += c;
            }
            // The cursor follows the output that the characters before it produced. For "a", CR,
            // LF, "b" with pos 3, the output is "a b" and the new position is 2. A cursor between
            // CR and LF also lands behind the blank.
            if (i < pos)
                newPos = static_cast<int>(out.size());
            i += consumed - 1;
        }
        input = out;
        pos = newPos;
    }

    CLineEditWidget* m_pEdit;
};

}  // namespace

// ---------------------------------------------------------------- line edit

CLineEditWidget::CLineEditWidget(CWnd* pOwner, int nID, bool bReadOnly, QWidget* pParent)
    : QLineEdit(pParent), m_pOwner(pOwner), m_nID(nID)
{
    setReadOnly(bReadOnly);
    setValidator(new CCharLimitValidator(this));
    // Where the next edit will happen; read by the validator while an edit is
    // checked, before Qt reports the new cursor and selection.
    const auto remember = [this] {
        m_nEditStart = hasSelectedText() ? selectionStart() : cursorPosition();
        m_nEditEnd = hasSelectedText() ? selectionEnd() : m_nEditStart;
    };
    // Both signals are needed, because the cursor can move without a selection and a selection can
    // change while the cursor stays.
    connect(this, &QLineEdit::cursorPositionChanged, this, remember);
    connect(this, &QLineEdit::selectionChanged, this, remember);
    // The previous text is stored before the owner is told, since a handler run by the owner may
    // write to this field again and so come back here. EN_UPDATE goes out before EN_CHANGE, for
    // the program's writes as well as the user's edits.
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_strPrevious = text;
        if (m_pOwner) {
            m_pOwner->OnControlNotify(static_cast<UINT>(m_nID), EN_UPDATE);
            m_pOwner->OnControlNotify(static_cast<UINT>(m_nID), EN_CHANGE);
        }
    });
}

// Keeps both the bytes given and the text shown for them, so that Pull can return exactly these
// bytes as long as the user has changed nothing.
void CLineEditWidget::Write(const CString& value)
{
    m_strWritten = value;
    // Read-only fields show what the program put there; control characters are
    // made visible. Editable fields show the text as it is.
    m_strWrittenShown = isReadOnly() ? ToDisplayText(value) : ToQString(value);
    // The flag has to be up for the whole of setText, because the validator runs inside that call,
    // and down again afterwards so that the user's next edit is checked.
    m_bProgramWrite = true;
    setText(m_strWrittenShown);
    m_bProgramWrite = false;
    // A text the program shows is shown from its start, also when it is wider
    // than the field.
    if (isReadOnly())
        setCursorPosition(0);
    // Pull compares against text(), so what the line edit really holds is remembered and not what
    // it was given. QLineEdit cuts a text longer than its maxLength, for example; Pull then still
    // returns the full value.
    m_strWrittenShown = text();
}

// Writes only when the member has changed since the last exchange. If the member was "a", the user
// has typed "ab" and the member is still "a", the typed text stays. The comparison is with the
// last exchanged value, not with what the field shows.
void CLineEditWidget::Refresh(const CString& value)
{
    if (!m_bExchanged || !(value == m_strExchanged))
        Write(value);
    m_strExchanged = value;
    m_bExchanged = true;
}

// An unedited field returns the bytes last written, because a text with control characters made
// visible need not convert back to them. The result also counts as exchanged, so a Refresh with
// the same value leaves the text and the cursor alone.
CString CLineEditWidget::Pull()
{
    const QString shown = text();
    CString value = shown == m_strWrittenShown ? m_strWritten : FromQString(shown);
    m_strExchanged = value;
    m_bExchanged = true;
    return value;
}

// Applies from the next edit on; a text already in the field is not cut.
void CLineEditWidget::SetLimitText(int nChars)
{
    m_nLimit = nChars;
}

// ---------------------------------------------------------------- transcript

CTextEditWidget::CTextEditWidget(CWnd* pOwner, int nID, bool bReadOnly, QWidget* pParent)
    : QPlainTextEdit(pParent), m_pOwner(pOwner), m_nID(nID)
{
    setReadOnly(bReadOnly);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Laying out each new line dominates the cost of a busy conversation; plain
    // Latin text needs no shaping, so skip it where the script allows.
    QFont textFont = font();
    textFont.setStyleStrategy(QFont::PreferNoShaping);
    setFont(textFont);
}

bool CTextEditWidget::IsExtensionOf(const std::string& value) const
{
    // The transcript only grows. Rather than comparing megabytes on every refresh,
    // compare the stretches where a change would show: the start and the end of
    // what was exchanged last.
    const size_t n = m_strValue.size();
    if (value.size() < n)
        return false;
    const size_t sample = std::min<size_t>(n, 4096);
    return std::memcmp(value.data(), m_strValue.data(), sample) == 0 &&
           std::memcmp(value.data() + n - sample, m_strValue.data() + n - sample, sample) == 0;
}

void CTextEditWidget::Refresh(const CString& value)
{
    const std::string& v = value.str();
    if (m_bExchanged && IsExtensionOf(v)) {
        if (v.size() == m_strValue.size())
            return;
        m_strValue.append(v, m_strValue.size(), std::string::npos);
    } else {
        m_strValue = v;
        m_nShown = 0;
        m_bRewrite = true;
    }
    m_bExchanged = true;
    ScheduleFlush();
}

CString CTextEditWidget::Pull()
{
    m_bExchanged = true;
    if (isReadOnly())
        return CString(m_strValue);
    Flush();
    m_strValue = FromQString(toPlainText()).str();
    m_nShown = m_strValue.size();
    return CString(m_strValue);
}

// Several appends before the event loop runs again share one Flush, so the text is laid out and
// announced once. With this as the timer's context, the call is dropped if the widget is destroyed
// first.
void CTextEditWidget::ScheduleFlush()
{
    if (m_bFlushPosted)
        return;
    m_bFlushPosted = true;
    QTimer::singleShot(0, this, [this] { Flush(); });
}

void CTextEditWidget::Flush()
{
    m_bFlushPosted = false;
    size_t end = m_strValue.size();
    // Hold back a CR that may be the first half of a line end, and the first bytes
    // of a character whose rest has not been appended yet.
    if (end > m_nShown && m_strValue[end - 1] == '\r')
        --end;
    for (size_t back = 1; back <= 3 && back <= end - m_nShown; ++back) {
        const unsigned char c = static_cast<unsigned char>(m_strValue[end - back]);
        if ((c & 0xC0) != 0x80) {
            const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (need > back)
                end -= back;
            break;
        }
    }
    if (!m_bRewrite && end <= m_nShown)
        return;

    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    const int oldValue = bar->value();
    const QString text = ToDisplayText(m_strValue.data() + m_nShown, end - m_nShown, true);
    if (m_bRewrite) {
        setPlainText(text);
        m_bRewrite = false;
    } else {
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
    }
    m_nShown = end;
    bar->setValue(atEnd ? bar->maximum() : oldValue);
}

void CTextEditWidget::DropFront(size_t nBytes)
{
    if (nBytes == 0)
        return;
    const bool bWholeLines = nBytes <= m_nShown && nBytes >= 2 &&
                             m_strValue.compare(nBytes - 2, 2, "\r\n") == 0;
    if (!m_bExchanged || m_bRewrite || !bWholeLines) {
        m_bExchanged = false;
        return;
    }
    int nLines = 0;
    for (size_t at = m_strValue.find("\r\n"); at < nBytes; at = m_strValue.find("\r\n", at + 2))
        ++nLines;
    m_strValue.erase(0, nBytes);
    m_nShown -= nBytes;
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, nLines);
    cursor.removeSelectedText();
    if (atEnd)
        bar->setValue(bar->maximum());
}

// ---------------------------------------------------------------- list box

namespace {

// A sorted list box orders its entries by their shown text without regard to
// letter case, then with it; equal entries keep the order they were added in.
bool SortsBefore(const QString& a, const QString& b)
{
    const int folded = QString::compare(a, b, Qt::CaseInsensitive);
    return folded != 0 ? folded < 0 : QString::compare(a, b, Qt::CaseSensitive) < 0;
}

bool IsAscii(const QString& s)
{
    return std::all_of(s.cbegin(), s.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

// The same order as SortsBefore, for two ASCII texts, without Unicode case tables.
bool AsciiSortsBefore(const QString& a, const QString& b)
{
    const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t ca = fold(a.at(i).unicode()), cb = fold(b.at(i).unicode());
        if (ca != cb)
            return ca < cb;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    for (qsizetype i = 0; i < n; ++i)
        if (a.at(i) != b.at(i))
            return a.at(i).unicode() < b.at(i).unicode();
    return false;
}

// One entry while a batch is sorted: the first 16 case-folded characters of an
// ASCII text packed big-endian, so that most comparisons are two integer ones.
struct SortEntry
{
    uint64_t key[2];
    uint32_t index;
    bool ascii;
};

SortEntry MakeSortEntry(const QString& shown, uint32_t index)
{
    SortEntry entry{{0, 0}, index, IsAscii(shown)};
    if (entry.ascii) {
        for (qsizetype i = 0; i < std::min<qsizetype>(shown.size(), 16); ++i) {
            char16_t c = shown.at(i).unicode();
            if (c >= u'A' && c <= u'Z')
                c = char16_t(c + 32);
            entry.key[i / 8] |= uint64_t(c) << (8 * (7 - i % 8));
        }
    }
    return entry;
}

// The text the list shows for an entry: control characters made visible.
QString ShownText(const CString& item)
{
    const std::string& bytes = item.str();
    if (std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return ToDisplayText(item);
}

}  // namespace

// The entries of a list box, row by row: what is shown and the bytes behind it.
class CListBoxModel : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_shown.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole)
            return QVariant();
        return m_shown.at(index.row());
    }

    void Insert(int nRow, const QString& shown, const CString& bytes)
    {
        beginInsertRows(QModelIndex(), nRow, nRow);
        m_shown.insert(nRow, shown);
        m_bytes.insert(m_bytes.begin() + nRow, bytes);
        endInsertRows();
    }
    // Replaces every entry: one change for whoever watches the model.
    void Replace(QStringList shown, std::vector<CString> bytes)
    {
        if (m_shown.isEmpty()) {
            if (shown.isEmpty())
                return;
            beginInsertRows(QModelIndex(), 0, static_cast<int>(shown.size()) - 1);
            m_shown = std::move(shown);
            m_bytes = std::move(bytes);
            endInsertRows();
            return;
        }
        beginResetModel();
        m_shown = std::move(shown);
        m_bytes = std::move(bytes);
        endResetModel();
    }
    void Clear()
    {
        if (m_shown.isEmpty())
            return;
        beginResetModel();
        m_shown.clear();
        m_bytes.clear();
        endResetModel();
    }

    QStringList m_shown;
    std::vector<CString> m_bytes;
};

// The list is the model's parent and deletes it.
CListBoxWidget::CListBoxWidget(bool bSorted, QWidget* pParent)
    : QListView(pParent), m_pModel(new CListBoxModel(this)), m_bSorted(bSorted)
{
    setModel(m_pModel);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Entries are one line of text in one font: laying out a long list then
    // measures one entry, not every one.
    setUniformItemSizes(true);
}

CListBoxWidget::~CListBoxWidget() = default;

int CListBoxWidget::AddString(const CString& item)
{
    const QString shown = ShownText(item);
    int index = count();
    if (m_bSorted) {
        int lo = 0, hi = count();
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (SortsBefore(shown, m_pModel->m_shown.at(mid)))
                hi = mid;
            else
                lo = mid + 1;
        }
        index = lo;
    }
    m_pModel->Insert(index, shown, item);
    return index;
}

void CListBoxWidget::AddStrings(std::vector<CString> items)
{
    if (items.empty())
        return;
    QStringList shown = m_pModel->m_shown;
    std::vector<CString> bytes;
    if (m_pModel->m_bytes.empty()) {
        bytes = std::move(items);
    } else {
        bytes = m_pModel->m_bytes;
        bytes.insert(bytes.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    shown.reserve(static_cast<qsizetype>(bytes.size()));
    for (size_t i = static_cast<size_t>(shown.size()); i < bytes.size(); ++i)
        shown.append(ShownText(bytes[i]));
    if (m_bSorted) {
        std::vector<SortEntry> entries;
        entries.reserve(static_cast<size_t>(shown.size()));
        for (qsizetype i = 0; i < shown.size(); ++i)
            entries.push_back(MakeSortEntry(shown.at(i), static_cast<uint32_t>(i)));
        // Stable: equal entries stay in the order they were added, as one by one.
        std::stable_sort(entries.begin(), entries.end(), [&shown](const SortEntry& a, const SortEntry& b) {
            if (a.ascii && b.ascii) {
                if (a.key[0] != b.key[0])
                    return a.key[0] < b.key[0];
                if (a.key[1] != b.key[1])
                    return a.key[1] < b.key[1];
                return AsciiSortsBefore(shown.at(a.index), shown.at(b.index));
            }
            return SortsBefore(shown.at(a.index), shown.at(b.index));
        });
        QStringList sortedShown;
        sortedShown.reserve(shown.size());
        std::vector<CString> sortedBytes;
        sortedBytes.reserve(bytes.size());
        for (const SortEntry& entry : entries) {
            sortedShown << shown.at(entry.index);
            sortedBytes.push_back(std::move(bytes[entry.index]));
        }
        shown = std::move(sortedShown);
        bytes = std::move(sortedBytes);
    }
    m_pModel->Replace(std::move(shown), std::move(bytes));
}

void CListBoxWidget::ResetContent()
{
    m_pModel->Clear();
}

CString CListBoxWidget::GetItemBytes(int nIndex) const
{
    if (nIndex < 0 || nIndex >= count())
        return CString();
    return m_pModel->m_bytes[static_cast<size_t>(nIndex)];
}

int CListBoxWidget::count() const
{
    return m_pModel->rowCount();
}

QString CListBoxWidget::text(int nRow) const
{
    return nRow >= 0 && nRow < count() ? m_pModel->m_shown.at(nRow) : QString();
}

// Goes by the selection and not by the view's current index, which can remain after the selection
// is cleared.
int CListBoxWidget::currentRow() const
{
    const QModelIndexList selected = selectionModel()->selectedRows();
    return selected.isEmpty() ? -1 : selected.first().row();
}

// Any row out of range, such as -1, clears the selection.
void CListBoxWidget::setCurrentRow(int nRow)
{
    if (nRow < 0 || nRow >= count()) {
        clearSelection();
        return;
    }
    selectionModel()->setCurrentIndex(m_pModel->index(nRow), QItemSelectionModel::ClearAndSelect);
}
