#include "framework/Controls.h"

#include "framework/CWnd.h"
#include "framework/TextCodec.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QValidator>

#include <algorithm>
#include <cstring>

namespace {

// Keeps a user's edit within the field's limit in characters: a typed character
// past the limit is refused, pasted text is cut so that the field holds the limit.
class CCharLimitValidator : public QValidator
{
public:
    explicit CCharLimitValidator(CLineEditWidget* pEdit) : QValidator(pEdit), m_pEdit(pEdit) {}

    State validate(QString& input, int& pos) const override
    {
        const int limit = m_pEdit->Limit();
        if (limit <= 0 || m_pEdit->IsProgramWrite() || CountCodePoints(input) <= limit)
            return Acceptable;
        const QString& before = m_pEdit->PreviousText();
        // The edit replaced a middle part of the old text: the selection (or the
        // cursor) it was made at, when the new text agrees with that; otherwise the
        // longest common ends.
        const qsizetype start = m_pEdit->EditStart(), end = m_pEdit->EditEnd();
        qsizetype prefix = 0;
        qsizetype suffix = 0;
        if (0 <= start && start <= end && end <= before.size() &&
            input.size() >= start + (before.size() - end) &&
            QStringView(input).left(start) == QStringView(before).left(start) &&
            QStringView(input).right(before.size() - end) == QStringView(before).mid(end)) {
            prefix = start;
            suffix = before.size() - end;
        } else {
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
        if (suffix > 0 && input.at(input.size() - suffix).isLowSurrogate())
            --suffix;
        const QString head = input.left(prefix);
        const QString tail = input.right(suffix);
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
    connect(this, &QLineEdit::cursorPositionChanged, this, remember);
    connect(this, &QLineEdit::selectionChanged, this, remember);
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_strPrevious = text;
        if (m_pOwner) {
            m_pOwner->OnControlNotify(static_cast<UINT>(m_nID), EN_UPDATE);
            m_pOwner->OnControlNotify(static_cast<UINT>(m_nID), EN_CHANGE);
        }
    });
}

void CLineEditWidget::Write(const CString& value)
{
    m_strWritten = value;
    // Read-only fields show what the program put there; control characters are
    // made visible. Editable fields show the text as it is.
    m_strWrittenShown = isReadOnly() ? ToDisplayText(value) : ToQString(value);
    m_bProgramWrite = true;
    setText(m_strWrittenShown);
    m_bProgramWrite = false;
    m_strWrittenShown = text();
}

void CLineEditWidget::Refresh(const CString& value)
{
    if (!m_bExchanged || !(value == m_strExchanged))
        Write(value);
    m_strExchanged = value;
    m_bExchanged = true;
}

CString CLineEditWidget::Pull()
{
    const QString shown = text();
    CString value = shown == m_strWrittenShown ? m_strWritten : FromQString(shown);
    m_strExchanged = value;
    m_bExchanged = true;
    return value;
}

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
constexpr int kBytesRole = Qt::UserRole + 1;

bool SortsBefore(const QString& a, const QString& b)
{
    const int folded = QString::compare(a, b, Qt::CaseInsensitive);
    return folded != 0 ? folded < 0 : QString::compare(a, b, Qt::CaseSensitive) < 0;
}
}

CListBoxWidget::CListBoxWidget(bool bSorted, QWidget* pParent)
    : QListWidget(pParent), m_bSorted(bSorted)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
}

int CListBoxWidget::AddString(const CString& item)
{
    const QString shown = ToDisplayText(item);
    int index = count();
    if (m_bSorted) {
        int lo = 0, hi = count();
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (SortsBefore(shown, this->item(mid)->text()))
                hi = mid;
            else
                lo = mid + 1;
        }
        index = lo;
    }
    auto* pItem = new QListWidgetItem(shown);
    pItem->setData(kBytesRole, QByteArray(item.GetString(), item.GetLength()));
    insertItem(index, pItem);
    return index;
}

CString CListBoxWidget::GetItemBytes(int nIndex) const
{
    const QListWidgetItem* pItem = item(nIndex);
    if (!pItem)
        return CString();
    const QByteArray bytes = pItem->data(kBytesRole).toByteArray();
    return CString(bytes.constData(), static_cast<int>(bytes.size()));
}
