#include "framework/controls/CListBoxWidget.h"

#include "framework/core/TextCodec.h"

#include <QAbstractListModel>
#include <QHelpEvent>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// A sorted list box orders its entries by their shown text without regard to
// letter case, then with it; equal entries keep the order they were added in.
int CompareShown(const QString& a, const QString& b)
{
    const int folded = QString::compare(a, b, Qt::CaseInsensitive);
    return folded != 0 ? folded : QString::compare(a, b, Qt::CaseSensitive);
}

bool SortsBefore(const QString& a, const QString& b)
{
    return CompareShown(a, b) < 0;
}

// One character of a text as a number: a byte, or a UTF-16 unit.
uint32_t Unit(char c)
{
    return static_cast<unsigned char>(c);
}
uint32_t Unit(QChar c)
{
    return c.unicode();
}

bool IsAscii(const QString& s)
{
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// Whether an entry is shown as its bytes are: printable ASCII only.
bool IsPlain(std::string_view bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The same order as CompareShown, for two ASCII texts, without Unicode case tables.
template <typename TextA, typename TextB>
int CompareAscii(const TextA& a, const TextB& b)
{
    const auto fold = [](uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    const size_t n = std::min<size_t>(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
    {
        const uint32_t ca = fold(Unit(a[i])), cb = fold(Unit(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return Unit(a[i]) < Unit(b[i]) ? -1 : 1;
    return 0;
}

// The text the list shows for an entry: control characters made visible.
QString ShownText(std::string_view bytes)
{
    if (IsPlain(bytes))
        return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return ToDisplayText(bytes.data(), bytes.size(), false);
}

// Where one entry's bytes lie in the list's text.
struct Span
{
    uint32_t offset;
    uint32_t length;
};

// One entry while a batch is sorted: the first eight case-folded characters of
// an ASCII text packed big-endian, so that most comparisons are one integer
// comparison. An entry shown as its bytes is compared on them; only the others
// get their shown text made (slot: its place in a side list), so a long list
// of plain names costs no text conversion at all.
struct SortEntry
{
    uint64_t key;
    Span span;
    int32_t slot;  // -1: shown as its bytes
    bool ascii;
};

template <typename Text>
uint64_t PackKey(const Text& text)
{
    uint64_t key = 0;
    for (size_t i = 0; i < std::min<size_t>(text.size(), 8); ++i)
    {
        uint64_t c = Unit(text[i]);
        if (c >= 'A' && c <= 'Z')
            c += 32;
        key |= c << (8 * (7 - i));
    }
    return key;
}

// Puts spans in the order a sorted list box shows them; ties keep the order in
// which the entries were added (their place in the text), so the result
// equals adding them one by one.
void SortSpans(const std::string& text, std::vector<Span>& spans)
{
    const auto bytes = [&text](Span span) { return std::string_view(text).substr(span.offset, span.length); };
    std::vector<QString> others;
    std::vector<SortEntry> entries;
    entries.reserve(spans.size());
    for (const Span& span : spans)
    {
        const std::string_view entry = bytes(span);
        if (IsPlain(entry))
        {
            entries.push_back(SortEntry{PackKey(entry), span, -1, true});
        }
        else
        {
            others.push_back(ShownText(entry));
            const bool ascii = IsAscii(others.back());
            entries.push_back(
                SortEntry{ascii ? PackKey(others.back()) : 0, span, static_cast<int32_t>(others.size() - 1), ascii});
        }
    }
    const auto shown = [&](const SortEntry& e) {
        return e.slot >= 0 ? others[static_cast<size_t>(e.slot)] : ShownText(bytes(e.span));
    };
    std::sort(entries.begin(), entries.end(), [&](const SortEntry& a, const SortEntry& b) {
        int order = 0;
        if (a.ascii && b.ascii)
        {
            if (a.key != b.key)
                return a.key < b.key;
            if (a.slot < 0 && b.slot < 0)
                order = CompareAscii(bytes(a.span), bytes(b.span));
            else
                order = CompareAscii(shown(a), shown(b));
        }
        else
        {
            order = CompareShown(shown(a), shown(b));
        }
        return order != 0 ? order < 0 : a.span.offset < b.span.offset;
    });
    for (size_t i = 0; i < entries.size(); ++i)
        spans[i] = entries[i].span;
}

}  // namespace

// The entries of a list box, row by row: their bytes, one after another in one
// text, and where each lies in it. What is shown is made from the bytes when
// the view asks for a row, so only the rows on screen cost text.
class CListBoxModel : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_spans.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole)
            return QVariant();
        return Shown(index.row());
    }

    std::string_view Bytes(int nRow) const
    {
        const Span span = m_spans[static_cast<size_t>(nRow)];
        return std::string_view(m_text).substr(span.offset, span.length);
    }
    QString Shown(int nRow) const { return ShownText(Bytes(nRow)); }

    void Insert(int nRow, const CString& bytes)
    {
        beginInsertRows(QModelIndex(), nRow, nRow);
        const Span span{static_cast<uint32_t>(m_text.size()), static_cast<uint32_t>(bytes.GetLength())};
        m_text += bytes.str();
        m_spans.insert(m_spans.begin() + nRow, span);
        endInsertRows();
    }
    // Replaces every entry: one change for whoever watches the model.
    void Replace(std::string text, std::vector<Span> spans)
    {
        if (m_spans.empty())
        {
            if (spans.empty())
                return;
            beginInsertRows(QModelIndex(), 0, static_cast<int>(spans.size()) - 1);
            m_text = std::move(text);
            m_spans = std::move(spans);
            endInsertRows();
            return;
        }
        beginResetModel();
        m_text = std::move(text);
        m_spans = std::move(spans);
        endResetModel();
    }
    void Clear()
    {
        if (m_spans.empty())
            return;
        beginResetModel();
        m_text.clear();
        m_spans.clear();
        endResetModel();
    }

    std::string m_text;
    std::vector<Span> m_spans;
};

CListBoxWidget::CListBoxWidget(bool bSorted, QWidget* pParent)
    : QListView(pParent)
    , m_pModel(new CListBoxModel(this))
    , m_bSorted(bSorted)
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
    int index = count();
    if (m_bSorted)
    {
        const QString shown = ShownText(item.str());
        int lo = 0, hi = count();
        while (lo < hi)
        {
            const int mid = (lo + hi) / 2;
            if (SortsBefore(shown, m_pModel->Shown(mid)))
                hi = mid;
            else
                lo = mid + 1;
        }
        index = lo;
    }
    m_pModel->Insert(index, item);
    return index;
}

void CListBoxWidget::AddStrings(std::string text, char chSeparator)
{
    // The entries already there come first in the text, so that ties between
    // them and the new ones still sort in the order they were added.
    const size_t nBase = m_pModel->m_text.size();
    if (nBase + text.size() > UINT32_MAX)
        return;
    std::vector<Span> spans = m_pModel->m_spans;
    const size_t nBefore = spans.size();
    for (size_t start = 0; start < text.size();)
    {
        size_t end = text.find(chSeparator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            spans.push_back(Span{static_cast<uint32_t>(nBase + start), static_cast<uint32_t>(end - start)});
        start = end + 1;
    }
    if (spans.size() == nBefore)
        return;
    std::string all = nBase == 0 ? std::move(text) : m_pModel->m_text + text;
    if (m_bSorted)
        SortSpans(all, spans);
    m_pModel->Replace(std::move(all), std::move(spans));
}

void CListBoxWidget::ResetContent()
{
    m_pModel->Clear();
}

CString CListBoxWidget::GetItemBytes(int nIndex) const
{
    if (nIndex < 0 || nIndex >= count())
        return CString();
    return CString(m_pModel->Bytes(nIndex));
}

int CListBoxWidget::count() const
{
    return m_pModel->rowCount();
}

QString CListBoxWidget::text(int nRow) const
{
    return nRow >= 0 && nRow < count() ? m_pModel->Shown(nRow) : QString();
}

int CListBoxWidget::currentRow() const
{
    const QModelIndexList selected = selectionModel()->selectedRows();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void CListBoxWidget::setCurrentRow(int nRow)
{
    if (nRow < 0 || nRow >= count())
    {
        clearSelection();
        return;
    }
    selectionModel()->setCurrentIndex(m_pModel->index(nRow), QItemSelectionModel::ClearAndSelect);
}

bool CListBoxWidget::viewportEvent(QEvent* pEvent)
{
    if (pEvent->type() != QEvent::ToolTip)
        return QListView::viewportEvent(pEvent);
    const auto* pHelp = static_cast<QHelpEvent*>(pEvent);
    const QModelIndex index = indexAt(pHelp->pos());
    QRect shown;
    bool bCut = false;
    if (index.isValid())
    {
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        option.rect = visualRect(index);
        shown = option.rect.intersected(viewport()->rect());
        bCut = itemDelegateForIndex(index)->sizeHint(option, index).width() > shown.width();
    }
    if (bCut)
        QToolTip::showText(pHelp->globalPos(), Qt::convertFromPlainText(text(index.row()), Qt::WhiteSpaceNoWrap),
                           viewport(), shown);
    else
        QToolTip::hideText();
    return true;
}
