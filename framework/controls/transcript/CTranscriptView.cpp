/*
 * Shows a growing text as wrapped, selectable lines with links, and follows a CString by comparing
 * marks instead of bytes. Refresh drops old lines and queues new bytes; a posted Flush hands them
 * to Show, which converts them, appends to m_pText and looks for links. The qint64 positions are
 * absolute and go on counting when text is dropped, while the int positions count from
 * m_pText->Begin(). The scroll bar counts lines, and a line is laid out when it is first measured
 * or drawn. Text still queued is missing from what the readers return until Flush has run.
 */
#include "framework/controls/transcript/CTranscriptView.h"

#include "framework/controls/transcript/CTranscriptAccessible.h"
#include "framework/controls/transcript/LinkFinder.h"
#include "framework/controls/transcript/TextStore.h"
#include "framework/core/TextCodec.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <QtMath>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace {
// Space between the frame and the text.
constexpr int kMargin = 4;
// Lines kept laid out: a few screens.
constexpr size_t kLayoutCache = 600;
}  // namespace

// m_pText is made in the initializer list because setFont below can send a font change, and
// changeEvent then measures the text.
CTranscriptView::CTranscriptView(bool bReadOnly, QWidget* pParent)
    : QAbstractScrollArea(pParent)
    , m_bReadOnly(bReadOnly)
    , m_pText(std::make_unique<CTextStore>())
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    // Lines wrap at the view's width, so there is nothing to scroll sideways to.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    verticalScrollBar()->setSingleStep(1);
    // Plain Latin text needs no shaping, so skip it where the script allows.
    QFont textFont = font();
    textFont.setStyleStrategy(QFont::PreferNoShaping);
    setFont(textFont);
    // Moves without a pressed button must arrive too, or the pointer would not change over a link.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    CTranscriptAccessible::Install();
    // Screen readers learn of changed links through this signal, so code that alters m_links has
    // to emit it.
    connect(this, &CTranscriptView::LinksChanged, this, [this] {
        if (QAccessible::isActive())
        {
            QAccessibleEvent event(this, QAccessible::HypertextNLinksChanged);
            QAccessible::updateAccessibility(&event);
        }
    });
    // Remembered so that UpdatePointer and leaveEvent can put the text pointer back after the hand
    // shown over a link.
    m_textPointer = viewport()->cursor().shape();
    m_pOpener = new CLinkOpener(this);
    connect(m_pOpener, &CLinkOpener::Failed, this, &CTranscriptView::LinkOpenFailed);
    UpdateScrollRange(true);
}

CTranscriptView::~CTranscriptView() = default;

// Brings the view to value with as little work as the marks allow. A different id means another
// text, which is written afresh; equal marks mean nothing to do. Otherwise lines cut at the front
// are dropped and bytes added at the end are queued. Shown 100 to 200 and now 150 to 260:
// DropBefore(150) runs, then the 60 bytes from offset 50 are queued.
void CTranscriptView::Refresh(const CString& value)
{
    const CString::Mark mark = value.GetMark();
    if (!m_bExchanged || mark.id != m_mark.id)
    {
        Rewrite(value);
        return;
    }
    if (mark.begin == m_mark.begin && mark.end == m_mark.end)
        return;
    // Limited to m_mark.end because nothing beyond it has reached the view. A failed drop has
    // changed nothing, so the rewrite starts from a consistent state.
    if (mark.begin > m_mark.begin && !DropBefore(std::min(mark.begin, m_mark.end)))
    {
        Rewrite(value);
        return;
    }
    if (mark.begin > m_mark.end)
    {
        // Everything shown before is gone, and some of what came after it.
        m_nShownEnd = mark.begin;
    }
    // The first byte not yet received. After a gap it is mark.begin, and the whole value is
    // queued.
    const uint64_t from = std::max(m_mark.end, mark.begin);
    m_strPending.append(value.str(), static_cast<size_t>(from - mark.begin), std::string::npos);
    m_mark = mark;
    ScheduleFlush();
}

// Forgets what lies before byte nBegin and returns false, with nothing changed, when that byte is
// not the start of a known line. It moves m_mark.begin but leaves the end of the mark, and the
// flush of bytes still queued, to Refresh.
bool CTranscriptView::DropBefore(uint64_t nBegin)
{
    const bool atEnd = AtEnd();
    // m_nShownEnd is the byte up to which the text is final; the held-back tail and the queue
    // follow it. With it at 160, a tail of 1 byte, 40 queued and nBegin 170, 10 bytes are erased
    // and 31 stay queued. The tail goes back into the queue because ClearShown removes its
    // characters.
    if (nBegin >= m_nShownEnd)
    {
        // All that is shown for good goes: the rest is bytes not yet shown.
        std::string rest = m_strTail + m_strPending;
        rest.erase(0, static_cast<size_t>(nBegin - m_nShownEnd));
        m_strTail.clear();
        m_nTailChars = 0;
        m_strPending = std::move(rest);
        m_lineStarts.clear();
        m_nShownEnd = nBegin;
        ClearShown();
        m_mark.begin = nBegin;
        return true;
    }
    // Whole lines only: the bytes dropped were never kept here.
    const auto it = std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), nBegin);
    // m_lineStarts leaves out the first line, so the number of starts up to nBegin is the number
    // of lines to drop. With 110, 125 and 140 and nBegin 125, it points at 140, the one before it
    // matches, and 2 lines go. An nBegin of 130 matches none and is refused.
    if (it == m_lineStarts.begin() || *(it - 1) != nBegin)
        return false;
    const int nLines = static_cast<int>(it - m_lineStarts.begin());
    m_lineStarts.erase(m_lineStarts.begin(), it);
    const qint64 oldBegin = m_pText->Begin();
    // Layouts are filed under the line's absolute start, which has to be looked up while the old
    // line numbers still hold, so this comes before DropLines.
    for (int i = 0; i < nLines && i < m_pText->LineCount(); ++i)
        m_layouts.erase(m_pText->LineStart(i));
    m_pText->DropLines(nLines);
    // The removed text is gone by now, so screen readers get blanks of the same length: the number
    // of characters is what keeps their offsets right.
    if (QAccessible::isActive())
    {
        QAccessibleTextRemoveEvent event(this, 0, QString(static_cast<qsizetype>(m_pText->Begin() - oldBegin), u' '));
        QAccessible::updateAccessibility(&event);
    }
    bool bLinksGone = false;
    // Links are held oldest first, so those that lost their text are at the front.
    while (!m_links.empty() && m_links.front().start < m_pText->Begin())
    {
        m_links.pop_front();
        bLinksGone = true;
    }
    if (bLinksGone)
        emit LinksChanged();
    m_mark.begin = nBegin;
    // The line at the top stays at the top, unless the view follows the end.
    QScrollBar* bar = verticalScrollBar();
    const int top = std::max(0, bar->value() - nLines);
    UpdateScrollRange(atEnd);
    if (!atEnd)
        bar->setValue(top);
    viewport()->update();
    return true;
}

// Starts over with value, shown at once and not queued. The mark and m_nShownEnd are set before
// Show because Show counts line starts on from m_nShownEnd. m_bAmbiguous is cleared here, as none
// of the text it spoke of remains.
void CTranscriptView::Rewrite(const CString& value)
{
    m_mark = value.GetMark();
    m_bExchanged = true;
    m_nShownEnd = m_mark.begin;
    m_strTail.clear();
    m_nTailChars = 0;
    m_strPending.clear();
    m_lineStarts.clear();
    m_bAmbiguous = false;
    ClearShown();
    Show(value.str().data(), value.str().size());
}

void CTranscriptView::Adopt(const CString::Mark& mark)
{
    // Same bytes, other positions: move everything by the difference.
    const uint64_t oldBegin = m_mark.begin;
    // Subtracts first, which cannot go below zero because the kept positions are not before the
    // old beginning. From beginning 100 to 700, a line start at 160 becomes 760.
    const auto move = [&](uint64_t pos) { return pos - oldBegin + mark.begin; };
    m_nShownEnd = move(m_nShownEnd);
    for (uint64_t& start : m_lineStarts)
        start = move(start);
    m_mark = mark;
    m_bExchanged = true;
}

// There is no member here to take bytes from, so they are made from the shown text. PullInto can
// keep the member's own bytes and falls back on this conversion when the two have parted.
CString CTranscriptView::Pull()
{
    Flush();
    return FromDisplayText(toPlainText());
}

void CTranscriptView::PullInto(CString& value)
{
    Flush();
    const CString::Mark mark = value.GetMark();
    // Same history, and the member covers the shown range. With the member at 100 to 260 and 150
    // to 200 shown, 50 bytes are deleted at the front and the next 50 are kept.
    if (m_bExchanged && mark.id == m_mark.id && mark.begin <= m_mark.begin && mark.end >= m_mark.end)
    {
        // The member holds what is shown, and perhaps more: hand back the shown part.
        if (mark.begin == m_mark.begin && mark.end == m_mark.end)
            return;
        value.Delete(0, static_cast<int>(m_mark.begin - mark.begin));
        if (mark.end > m_mark.end)
            value = CString(value.str().substr(0, static_cast<size_t>(m_mark.end - m_mark.begin)));
        Adopt(value.GetMark());
        return;
    }
    // m_bAmbiguous is passed to the conversions in Show and, once set, stays so until Rewrite.
    // While it is set, the shown text is not used to get the bytes back.
    if (m_bExchanged && !m_bAmbiguous)
    {
        // The member went its own way; the shown text still says which bytes it is.
        value = FromDisplayText(toPlainText());
        Adopt(value.GetMark());
        return;
    }
    // The bytes behind what is shown are nowhere any more: the member stays as it
    // is, and the widget shows it.
    Rewrite(value);
}

// A zero timer fires when control is back in the event loop, so many refreshes in a row cost one
// Show. The flag keeps it to one timer at a time, and with this as context the timer does nothing
// once the view is destroyed.
void CTranscriptView::ScheduleFlush()
{
    if (m_bFlushPosted)
        return;
    m_bFlushPosted = true;
    QTimer::singleShot(0, this, [this] { Flush(); });
}

// May also be called directly, ahead of the timer; the timer then finds an empty queue and
// returns.
void CTranscriptView::Flush()
{
    m_bFlushPosted = false;
    if (m_strPending.empty())
        return;
    if (m_strTail.empty())
    {
        Show(m_strPending.data(), m_strPending.size());
    }
    else
    {
        // The tail goes in front again because Show needs a split character or line end in one
        // piece, and its bytes have to begin at m_nShownEnd.
        const std::string bytes = m_strTail + m_strPending;
        Show(bytes.data(), bytes.size());
    }
    m_strPending.clear();
    // After a burst of more than 1 MiB the memory is given back; smaller buffers are kept for
    // reuse.
    if (m_strPending.capacity() > (1u << 20))
        m_strPending.shrink_to_fit();
}

// Appends n bytes that begin at byte m_nShownEnd. They are split into a final part and a tail of
// up to a few bytes that may turn out differently when more arrives. The tail is drawn too, but
// its characters are taken off again by the next call, which receives the same bytes once more.
void CTranscriptView::Show(const char* p, size_t n)
{
    // Hold back, to be shown provisionally, a CR that may be the first half of a
    // line end and the first bytes of a character whose rest may follow.
    size_t end = n;
    if (end > 0 && p[end - 1] == '\r')
        --end;
    // Looks back over at most 3 bytes for the lead byte of the last UTF-8 character. For E2 82,
    // the lead at back 2 needs 3 bytes, so both are held; for E2 82 AC, back and need are both 3
    // and nothing is held. A plain ASCII byte needs 1 and ends the search.
    for (size_t back = 1; back <= 3 && back <= end; ++back)
    {
        const unsigned char c = static_cast<unsigned char>(p[end - back]);
        if ((c & 0xC0) != 0x80)
        {
            const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (need > back)
                end -= back;
            break;
        }
    }
    QString text = ToDisplayText(p, end, true, &m_bAmbiguous);
    const QString tail = ToDisplayText(p + end, n - end, true, &m_bAmbiguous);
    text += tail;
    // Records where lines begin, in bytes, for DropBefore. With m_nShownEnd at 100, the bytes ab,
    // CR, LF, cd give a start at 104. An LF without a CR before it is not recorded. A CR held back
    // earlier is found here because its byte comes in again.
    for (const char* at = p; (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(p + end - at))));)
    {
        ++at;
        if (at - p >= 2 && at[-2] == '\r')
            m_lineStarts.push_back(m_nShownEnd + static_cast<uint64_t>(at - p));
    }

    // Asked before the text grows; afterwards the old scroll value may no longer be the maximum
    // and the view would stop following.
    const bool atEnd = AtEnd();
    // Where the provisional characters of the last call begin, or the end of the text if there are
    // none. The new text replaces them from here.
    const qint64 insertAt = m_pText->End() - m_nTailChars;
    // The line that grows is laid out again.
    ForgetLayout(m_pText->LineOf(insertAt));
    if (m_nTailChars > 0)
    {
        m_pText->TruncateEnd(insertAt);
        if (QAccessible::isActive())
        {
            QAccessibleTextRemoveEvent event(this, static_cast<int>(insertAt - m_pText->Begin()),
                                             QString(m_nTailChars, u' '));
            QAccessible::updateAccessibility(&event);
        }
    }
    m_pText->Append(text);
    if (QAccessible::isActive())
    {
        QAccessibleTextInsertEvent event(this, static_cast<int>(insertAt - m_pText->Begin()), text);
        QAccessible::updateAccessibility(&event);
    }
    MarkLinks(insertAt, text);
    // Advances by the final part alone, so that the tail stays counted as not yet shown. This has
    // to come after the loop above, which adds to the old value.
    m_nShownEnd += end;
    m_strTail.assign(p + end, n - end);
    m_nTailChars = static_cast<int>(tail.size());
    UpdateScrollRange(atEnd);
    viewport()->update();
}

// Empties the text, layouts, selection and links but leaves the byte bookkeeping (mark, tail,
// queue, line starts) to the caller.
void CTranscriptView::ClearShown()
{
    // Positions go on counting, so that no later link takes the name of an earlier one.
    m_pText->Clear();
    ForgetLayouts();
    m_nAnchor = m_nCursor = m_pText->Begin();
    if (!m_links.empty())
    {
        m_links.clear();
        emit LinksChanged();
    }
    UpdateScrollRange(true);
    viewport()->update();
}

// Links on the growing line are removed and found again. With the line starting at 500 and a link
// at 504 of 10 characters, its end 514 lies past 500, so it goes; if the address grew, it returns
// at 504 with a new length. Its start, and so its key, is unchanged, which lets screen readers
// keep their object.
void CTranscriptView::MarkLinks(qint64 nFrom, const QString& strInserted)
{
    // From the start of the line nFrom is in: a line that grew may hold a longer
    // address now, or one that was cut off.
    const qint64 base = m_pText->LineStart(m_pText->LineOf(nFrom));
    bool bChanged = false;
    while (!m_links.empty() && m_links.back().start + m_links.back().length > base)
    {
        m_links.pop_back();
        bChanged = true;
    }
    // The text from base on: the start of the line before nFrom, then what was inserted.
    QString joined;
    if (base < nFrom)
        joined = m_pText->Text(base, nFrom) + strInserted;
    // When the insertion begins a line, the inserted text is scanned in place without a copy.
    const QString& text = base < nFrom ? joined : strInserted;
    // A quick test that spares most text the search line by line.
    if (MayHoldLinks(text))
    {
        qsizetype lineStart = 0;
        while (lineStart <= text.size())
        {
            qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), lineStart);
            if (lineEnd < 0)
                lineEnd = text.size();
            for (const CTextLink& link : FindLinks(QStringView(text).mid(lineStart, lineEnd - lineStart)))
            {
                m_links.push_back(LinkSpan{base + lineStart + link.start, static_cast<int>(link.length)});
                bChanged = true;
            }
            lineStart = lineEnd + 1;
        }
    }
    if (bChanged)
        emit LinksChanged();
}

// ---- what is shown

QString CTranscriptView::toPlainText() const
{
    return m_pText->Text(m_pText->Begin(), m_pText->End());
}

QString CTranscriptView::Text(int nFrom, int nTo) const
{
    return m_pText->Text(m_pText->Begin() + nFrom, m_pText->Begin() + nTo);
}

int CTranscriptView::CharacterCount() const
{
    return static_cast<int>(m_pText->Size());
}

int CTranscriptView::LineCount() const
{
    return m_pText->LineCount();
}

QString CTranscriptView::LineText(int nLine) const
{
    return nLine >= 0 && nLine < LineCount() ? m_pText->LineText(nLine) : QString();
}

// At least 1, so that a view narrower than its margins still gets a valid line width.
int CTranscriptView::WrapWidth() const
{
    return std::max(1, viewport()->width() - 2 * kMargin);
}

void CTranscriptView::ForgetLayout(int nLine) const
{
    if (nLine >= 0 && nLine < m_pText->LineCount())
        m_layouts.erase(m_pText->LineStart(nLine));
}

void CTranscriptView::ForgetLayouts() const
{
    m_layouts.clear();
}

// Returns the laid-out line, from the cache when it is there. Entries are filed under the line's
// absolute start, so they stay right when older lines are dropped. The layout belongs to the
// cache: the reference and pointers taken from it end when the cache is emptied or the entry
// erased. nLine must be an existing line.
CTranscriptView::LaidOutLine& CTranscriptView::Layout(int nLine) const
{
    const int width = WrapWidth();
    // Wrapping, and with it the height, depends on the width, so a new width makes the whole cache
    // worthless.
    if (width != m_nLayoutWidth)
    {
        m_layouts.clear();
        m_nLayoutWidth = width;
    }
    const qint64 start = m_pText->LineStart(nLine);
    auto it = m_layouts.find(start);
    if (it != m_layouts.end())
        return it->second;
    if (m_layouts.size() >= kLayoutCache)
        m_layouts.clear();
    const qint64 end = m_pText->LineEnd(nLine);
    LaidOutLine& laid = m_layouts[start];
    laid.layout = std::make_unique<QTextLayout>(m_pText->Text(start, end), font(), viewport());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    laid.layout->setTextOption(option);
    laid.layout->setCacheEnabled(true);
    // The links of the line are underlined, in the text's own colour.
    QList<QTextLayout::FormatRange> formats;
    // Finds the first link that ends after the line's start; this works because links are sorted
    // and do not overlap. Format ranges count from the line: a link at 504 in a line starting at
    // 500 gets start 4.
    auto link = std::lower_bound(m_links.begin(), m_links.end(), start,
                                 [](const LinkSpan& l, qint64 pos) { return l.start + l.length <= pos; });
    for (; link != m_links.end() && link->start < end; ++link)
    {
        QTextLayout::FormatRange range;
        range.start = static_cast<int>(std::max(link->start, start) - start);
        range.length = static_cast<int>(std::min(link->start + link->length, end) - start) - range.start;
        range.format.setFontUnderline(true);
        formats.append(range);
    }
    laid.layout->setFormats(formats);
    laid.layout->beginLayout();
    qreal height = 0;
    for (QTextLine line = laid.layout->createLine(); line.isValid(); line = laid.layout->createLine())
    {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    laid.layout->endLayout();
    // Rounded up because callers add heights as whole pixels, and at least 1 so that a line takes
    // up some room.
    laid.height = std::max(1, qCeil(height));
    return laid;
}

// Also true when all lines fit, since value and maximum are then both 0. Callers that change the
// text or the range have to ask this beforehand.
bool CTranscriptView::AtEnd() const
{
    const QScrollBar* bar = verticalScrollBar();
    return bar->value() >= bar->maximum();
}

// Needs at least one line in m_pText, as the last one is laid out without a test. In a view 108
// pixels high, 100 remain between the margins, and lines of 20 give 5.
int CTranscriptView::MeasureFit() const
{
    // How many of the last lines fit in the view, the last one at least.
    const int lines = m_pText->LineCount();
    // Hidden views lay out nothing; showEvent measures properly.
    if (!isVisible())
        return 1;
    const int height = viewport()->height() - 2 * kMargin;
    int top = lines - 1;
    int used = Layout(top).height;
    while (top > 0)
    {
        const int next = Layout(top - 1).height;
        if (used + next > height)
            break;
        used += next;
        --top;
    }
    return lines - top;
}

// One step of the bar is one line. With 50 lines and 10 fitting, the range is 0 to 40.
void CTranscriptView::UpdateScrollRange(bool bAtEnd)
{
    // Counted with what fitted at the end when last measured: appending a line
    // lays out nothing; painting measures again.
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(m_nFit);
    bar->setRange(0, std::max(0, m_pText->LineCount() - m_nFit));
    if (bAtEnd)
        bar->setValue(bar->maximum());
}

void CTranscriptView::Remeasure(bool bAtEnd)
{
    m_nFit = MeasureFit();
    UpdateScrollRange(bAtEnd);
}

// The one place that decides where lines stand; painting, hit tests and cursor rectangles all use
// it, so they agree. Lines come from top to bottom, and tops are in viewport pixels. The layout
// pointers are borrowed from the cache, so use the result before anything empties that.
std::vector<CTranscriptView::ShownLine> CTranscriptView::ShownLines() const
{
    std::vector<ShownLine> shown;
    const int lines = m_pText->LineCount();
    const int height = viewport()->height();
    const QScrollBar* bar = verticalScrollBar();
    if (bar->value() >= bar->maximum())
    {
        // At the end: the last line at the bottom, unless all lines fit.
        int bottom = height - kMargin;
        // Fills upward from the bottom margin, and the topmost line may be cut. In a height of
        // 108, three lines of 50 get the tops 54, 4 and -46.
        for (int line = lines - 1; line >= 0 && bottom > 0; --line)
        {
            LaidOutLine& laid = Layout(line);
            bottom -= laid.height;
            shown.push_back(ShownLine{line, bottom, laid.layout.get()});
        }
        std::reverse(shown.begin(), shown.end());
        if (!shown.empty() && shown.front().line == 0 && shown.front().top > kMargin)
        {
            const int shift = shown.front().top - kMargin;
            for (ShownLine& line : shown)
                line.top -= shift;
        }
        return shown;
    }
    int top = kMargin;
    for (int line = std::clamp(bar->value(), 0, lines - 1); line < lines && top < height; ++line)
    {
        LaidOutLine& laid = Layout(line);
        shown.push_back(ShownLine{line, top, laid.layout.get()});
        top += laid.height;
    }
    return shown;
}

QPalette::ColorGroup CTranscriptView::ColorGroup() const
{
    if (!isEnabled())
        return QPalette::Disabled;
    return isActiveWindow() ? QPalette::Active : QPalette::Inactive;
}

void CTranscriptView::paintEvent(QPaintEvent* pEvent)
{
    // UpdateScrollRange worked with an older count, so lines appended since are measured here.
    // This comes before ShownLines, which reads the bar, and the range is touched just when the
    // count differs.
    if (AtEnd())
    {
        const int fit = MeasureFit();
        if (fit != m_nFit)
            Remeasure(true);
    }
    QPainter painter(viewport());
    const QPalette::ColorGroup group = ColorGroup();
    painter.setPen(palette().color(group, QPalette::Text));
    const qint64 selStart = SelStart(), selEnd = SelEnd();
    const QRect clip = pEvent->rect();
    for (const ShownLine& shown : ShownLines())
    {
        const int height = static_cast<int>(shown.layout->boundingRect().height());
        if (shown.top + height < clip.top() || shown.top > clip.bottom())
            continue;
        const qint64 start = m_pText->LineStart(shown.line);
        const qint64 end = m_pText->LineEnd(shown.line);
        QList<QTextLayout::FormatRange> selections;
        // The part of the selection inside this line, counted from its start. With the line at 500
        // to 520 and 510 to 530 selected, it is start 10 and length 10, and the block after the
        // draw marks the line break.
        if (selStart < selEnd && selStart <= end && selEnd > start)
        {
            QTextLayout::FormatRange range;
            range.start = static_cast<int>(std::max(selStart, start) - start);
            range.length = static_cast<int>(std::min(selEnd, end) - start) - range.start;
            range.format.setBackground(palette().brush(group, QPalette::Highlight));
            range.format.setForeground(palette().brush(group, QPalette::HighlightedText));
            selections.append(range);
        }
        const QPointF at(kMargin, shown.top);
        shown.layout->draw(&painter, at, selections, clip);
        if (selStart <= end && selEnd > end && shown.layout->lineCount() > 0)
        {
            // The line break is selected too: a blank's width after the line.
            const QTextLine last = shown.layout->lineAt(shown.layout->lineCount() - 1);
            const QRectF rect(at.x() + last.naturalTextWidth(), at.y() + last.y(),
                              QFontMetrics(font()).horizontalAdvance(QLatin1Char(' ')), last.height());
            painter.fillRect(rect, palette().brush(group, QPalette::Highlight));
        }
    }
}

void CTranscriptView::resizeEvent(QResizeEvent* pEvent)
{
    // Both values are read before the base class and Remeasure run, since a new range can move the
    // bar.
    const bool atEnd = AtEnd();
    const int top = verticalScrollBar()->value();
    QAbstractScrollArea::resizeEvent(pEvent);
    Remeasure(atEnd);
    if (!atEnd)
        verticalScrollBar()->setValue(top);
}

void CTranscriptView::showEvent(QShowEvent* pEvent)
{
    const bool atEnd = AtEnd();
    QAbstractScrollArea::showEvent(pEvent);
    Remeasure(atEnd);
}

void CTranscriptView::changeEvent(QEvent* pEvent)
{
    QAbstractScrollArea::changeEvent(pEvent);
    // Heights depend on the font, so layouts are dropped and the fit is measured again. Zooming
    // with Ctrl and the wheel ends up here through setFont.
    if (pEvent->type() == QEvent::FontChange)
    {
        const bool atEnd = AtEnd();
        ForgetLayouts();
        Remeasure(atEnd);
        viewport()->update();
    }
    else if (pEvent->type() == QEvent::PaletteChange || pEvent->type() == QEvent::ActivationChange ||
             pEvent->type() == QEvent::EnabledChange)
    {
        viewport()->update();
    }
}

void CTranscriptView::focusInEvent(QFocusEvent* pEvent)
{
    QAbstractScrollArea::focusInEvent(pEvent);
    viewport()->update();
}

void CTranscriptView::focusOutEvent(QFocusEvent* pEvent)
{
    QAbstractScrollArea::focusOutEvent(pEvent);
    viewport()->update();
}

// The whole viewport is repainted: the bar counts lines of differing heights, so its steps are no
// pixel distance by which the picture could be shifted.
void CTranscriptView::scrollContentsBy(int, int)
{
    viewport()->update();
}

// Points above the first shown line count as on it, and points below the last one as on the last.
int CTranscriptView::LineAt(const QPoint& pos) const
{
    const std::vector<ShownLine> shown = ShownLines();
    if (shown.empty())
        return 0;
    for (const ShownLine& line : shown)
        if (pos.y() < line.top + Layout(line.line).height)
            return line.line;
    return shown.back().line;
}

// The cursor position nearest to pos, so it gives a result for points beside the text too: above
// the first shown line its start, below the last one its end. CharacterAt is the strict
// counterpart, which answers -1 when no character is there.
int CTranscriptView::PositionAt(const QPoint& pos) const
{
    const std::vector<ShownLine> shown = ShownLines();
    if (shown.empty())
        return 0;
    if (pos.y() < shown.front().top)
        return static_cast<int>(m_pText->LineStart(shown.front().line) - m_pText->Begin());
    for (const ShownLine& line : shown)
    {
        const int y = pos.y() - line.top;
        // Past this line's bottom, go on to the next; the last line takes whatever lies below it.
        if (y >= Layout(line.line).height && &line != &shown.back())
            continue;
        QTextLayout* layout = line.layout;
        int offset = layout->text().size();
        for (int i = 0; i < layout->lineCount(); ++i)
        {
            const QTextLine row = layout->lineAt(i);
            if (y < row.y() + row.height() || i + 1 == layout->lineCount())
            {
                offset = row.xToCursor(pos.x() - kMargin);
                if (y >= row.y() + row.height() && &line == &shown.back())
                    offset = layout->text().size();
                break;
            }
        }
        return static_cast<int>(m_pText->LineStart(line.line) + offset - m_pText->Begin());
    }
    return CharacterCount();
}

// Used for links and for pressing on the selection, where blank space beside or below the text
// must not count as a hit.
int CTranscriptView::CharacterAt(const QPoint& pos) const
{
    for (const ShownLine& line : ShownLines())
    {
        const int y = pos.y() - line.top;
        if (y < 0 || y >= Layout(line.line).height)
            continue;
        QTextLayout* layout = line.layout;
        for (int i = 0; i < layout->lineCount(); ++i)
        {
            const QTextLine row = layout->lineAt(i);
            if (y < row.y() || y >= row.y() + row.height())
                continue;
            const qreal x = pos.x() - kMargin;
            if (x < 0 || x >= row.naturalTextWidth())
                return -1;
            int offset = row.xToCursor(x, QTextLine::CursorOnCharacter);
            // The cursor left of the character under x.
            if (offset > row.textStart() && row.cursorToX(offset) > x)
                --offset;
            if (offset >= row.textStart() + row.textLength())
                return -1;
            return static_cast<int>(m_pText->LineStart(line.line) + offset - m_pText->Begin());
        }
    }
    return -1;
}

// In viewport coordinates and one pixel wide. A position whose line is not shown gives a null
// rectangle, on which RangeRect relies.
QRect CTranscriptView::CursorRect(int nPosition) const
{
    const qint64 at = m_pText->Begin() + std::clamp(nPosition, 0, CharacterCount());
    const int lineIndex = m_pText->LineOf(at);
    for (const ShownLine& line : ShownLines())
    {
        if (line.line != lineIndex)
            continue;
        const int offset = static_cast<int>(at - m_pText->LineStart(lineIndex));
        const QTextLine row = line.layout->lineForTextPosition(offset);
        if (!row.isValid())
            return QRect(kMargin, line.top, 1, QFontMetrics(font()).height());
        const int x = qRound(row.cursorToX(offset));
        return QRect(kMargin + x, line.top + qRound(row.y()), 1, qCeil(row.height()));
    }
    return QRect();
}

QTextCharFormat CTranscriptView::CharFormatAt(int nPosition) const
{
    QTextCharFormat format;
    if (LinkIndexAt(nPosition) >= 0)
        format.setFontUnderline(true);
    return format;
}

// Does nothing when the whole line is already in view. A line at or above the top one becomes the
// top line; one further down is placed at the bottom.
void CTranscriptView::EnsureVisible(int nPosition)
{
    const int line = m_pText->LineOf(m_pText->Begin() + std::clamp(nPosition, 0, CharacterCount()));
    for (const ShownLine& shown : ShownLines())
        if (shown.line == line && shown.top >= 0 && shown.top + Layout(line).height <= viewport()->height())
            return;
    QScrollBar* bar = verticalScrollBar();
    if (line <= bar->value())
    {
        bar->setValue(line);
        return;
    }
    // The line at the bottom: as many before it as fit.
    int top = line;
    int used = Layout(line).height;
    const int height = viewport()->height() - 2 * kMargin;
    while (top > 0 && used + Layout(top - 1).height <= height)
        used += Layout(--top).height;
    bar->setValue(std::min(top, bar->maximum()));
}

// ---- selection

qint64 CTranscriptView::SelStart() const
{
    // Anchor and cursor are absolute and are not adjusted when lines are dropped, so one may lie
    // before Begin(). Clamping on reading shrinks the selection to what is left of it. Taking the
    // smaller one allows for selections made backwards.
    return std::clamp(std::min(m_nAnchor, m_nCursor), m_pText->Begin(), m_pText->End());
}

qint64 CTranscriptView::SelEnd() const
{
    return std::clamp(std::max(m_nAnchor, m_nCursor), m_pText->Begin(), m_pText->End());
}

int CTranscriptView::selectionStart() const
{
    return static_cast<int>(SelStart() - m_pText->Begin());
}

int CTranscriptView::selectionEnd() const
{
    return static_cast<int>(SelEnd() - m_pText->Begin());
}

int CTranscriptView::cursorPosition() const
{
    return static_cast<int>(std::clamp(m_nCursor, m_pText->Begin(), m_pText->End()) - m_pText->Begin());
}

// Takes positions counted from the first character held and stores them as absolute ones. nAnchor
// may be greater than nPosition; the cursor is then at the front of the selection.
void CTranscriptView::setSelection(int nAnchor, int nPosition)
{
    const int count = CharacterCount();
    m_nAnchor = m_pText->Begin() + std::clamp(nAnchor, 0, count);
    m_nCursor = m_pText->Begin() + std::clamp(nPosition, 0, count);
    SelectionChanged();
}

void CTranscriptView::clearSelection()
{
    m_nAnchor = m_nCursor;
    SelectionChanged();
}

QString CTranscriptView::selectedText() const
{
    return m_pText->Text(SelStart(), SelEnd());
}

void CTranscriptView::selectAll()
{
    // Without this, bytes still queued would be left out of the selection.
    Flush();
    m_nAnchor = m_pText->Begin();
    m_nCursor = m_pText->End();
    SelectionChanged();
}

void CTranscriptView::SelectionChanged()
{
    viewport()->update();
    if (QAccessible::isActive())
    {
        QAccessibleTextSelectionEvent event(this, selectionStart(), selectionEnd());
        event.setCursorPosition(cursorPosition());
        QAccessible::updateAccessibility(&event);
    }
}

void CTranscriptView::copy() const
{
    if (hasSelection())
        QApplication::clipboard()->setMimeData(createMimeDataFromSelection());
}

QMimeData* CTranscriptView::createMimeDataFromSelection() const
{
    // The characters as shown, as plain text only: nothing here is markup.
    auto* pData = new QMimeData;
    pData->setText(selectedText());
    return pData;
}

// ---- links

int CTranscriptView::LinkStart(int nIndex) const
{
    // nIndex is not checked here or in LinkLength, so callers need an index from 0 to LinkCount()
    // - 1.
    return static_cast<int>(m_links[static_cast<size_t>(nIndex)].start - m_pText->Begin());
}

int CTranscriptView::LinkLength(int nIndex) const
{
    return m_links[static_cast<size_t>(nIndex)].length;
}

// Links are stored as start and length only, and the address is found again from the line's text.
// The comparison by start picks the right one when the line has several. No match gives an empty
// string.
QString CTranscriptView::LinkUrl(int nIndex) const
{
    if (nIndex < 0 || nIndex >= LinkCount())
        return QString();
    const qint64 start = m_links[static_cast<size_t>(nIndex)].start;
    const int line = m_pText->LineOf(start);
    const qint64 lineStart = m_pText->LineStart(line);
    for (const CTextLink& link : FindLinks(m_pText->LineText(line)))
        if (lineStart + link.start == start)
            return link.url;
    return QString();
}

// Finds the first link that starts after the position and tests the one before it. A link at 504
// of 10 characters covers 504 to 513; 514 gives -1.
int CTranscriptView::LinkIndexAt(int nPosition) const
{
    const qint64 at = nPosition + m_pText->Begin();
    const auto it = std::upper_bound(m_links.begin(), m_links.end(), at,
                                     [](qint64 pos, const LinkSpan& link) { return pos < link.start; });
    if (it == m_links.begin())
        return -1;
    const auto& link = *(it - 1);
    return at < link.start + link.length ? static_cast<int>(it - 1 - m_links.begin()) : -1;
}

// Turns a link's absolute start back into its present index. A key before Begin() belongs to
// dropped text, and a position inside a link but not at its start is no match.
int CTranscriptView::LinkIndexOfKey(qint64 nKey) const
{
    if (nKey < m_pText->Begin())
        return -1;
    const int index = LinkIndexAt(static_cast<int>(nKey - m_pText->Begin()));
    return index >= 0 && m_links[static_cast<size_t>(index)].start == nKey ? index : -1;
}

int CTranscriptView::LinkAt(const QPoint& pos) const
{
    if (m_links.empty())
        return -1;
    const int at = CharacterAt(pos);
    return at >= 0 ? LinkIndexAt(at) : -1;
}

void CTranscriptView::OpenLink(int nIndex) const
{
    const QString url = LinkUrl(nIndex);
    if (!url.isEmpty())
        m_pOpener->Open(url);
}

// A link has the focus when it is exactly the selection, so there is no separate state to keep in
// step; FocusedLink reads it back. The second EnsureVisible is for the start, which so stays in
// view if a long link does not fit.
void CTranscriptView::FocusLink(int nIndex)
{
    if (nIndex < 0 || nIndex >= LinkCount())
        return;
    setSelection(LinkStart(nIndex), LinkStart(nIndex) + LinkLength(nIndex));
    EnsureVisible(LinkStart(nIndex) + LinkLength(nIndex));
    EnsureVisible(LinkStart(nIndex));
    if (!hasFocus())
        setFocus(Qt::ShortcutFocusReason);
}

int CTranscriptView::FocusedLink() const
{
    if (!hasSelection())
        return -1;
    const int index = LinkIndexAt(selectionStart());
    return index >= 0 && LinkStart(index) == selectionStart() && LinkLength(index) == selectionEnd() - selectionStart()
               ? index
               : -1;
}

// Tab and Shift+Tab go from link to link. Past the last or the first one the base class takes
// over, so the keyboard focus can leave the view.
bool CTranscriptView::focusNextPrevChild(bool bNext)
{
    if (hasFocus() && !m_links.empty())
    {
        // From the link in focus to the next one; with none, from what is in view.
        const int focused = FocusedLink();
        int index = -1;
        if (focused >= 0)
        {
            index = bNext ? focused + 1 : focused - 1;
        }
        else
        {
            // With no link in focus, going forward starts at the first link from the top of the
            // view on, and going back at the last one that starts no later than its bottom.
            const int top = PositionAt(QPoint(0, 0));
            const int bottom = PositionAt(QPoint(viewport()->width(), viewport()->height()));
            if (bNext)
            {
                index = 0;
                while (index < LinkCount() && LinkStart(index) < top)
                    ++index;
            }
            else
            {
                index = LinkCount() - 1;
                while (index >= 0 && LinkStart(index) > bottom)
                    --index;
            }
        }
        if (index >= 0 && index < LinkCount())
        {
            FocusLink(index);
            return true;
        }
    }
    return QAbstractScrollArea::focusNextPrevChild(bNext);
}

// ---- keyboard and mouse

void CTranscriptView::keyPressEvent(QKeyEvent* pEvent)
{
    const int key = pEvent->key();
    const Qt::KeyboardModifiers mods = pEvent->modifiers() & ~Qt::KeypadModifier;
    // Comes first because Space has two meanings: it opens the link in focus, and without one it
    // falls through to scrolling by a page.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && mods == Qt::NoModifier)
    {
        const int focused = FocusedLink();
        if (focused >= 0)
        {
            OpenLink(focused);
            pEvent->accept();
            return;
        }
    }
    QScrollBar* bar = verticalScrollBar();
    if (pEvent == QKeySequence::Copy)
    {
        copy();
    }
    else if (pEvent == QKeySequence::SelectAll)
    {
        selectAll();
    }
    else if (key == Qt::Key_Space && (mods == Qt::NoModifier || mods == Qt::ShiftModifier))
    {
        bar->triggerAction(mods == Qt::ShiftModifier ? QAbstractSlider::SliderPageStepSub
                                                     : QAbstractSlider::SliderPageStepAdd);
    }
    else if (pEvent == QKeySequence::MoveToPreviousPage)
    {
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    }
    else if (pEvent == QKeySequence::MoveToNextPage)
    {
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    }
    else if (pEvent == QKeySequence::MoveToPreviousLine)
    {
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    }
    else if (pEvent == QKeySequence::MoveToNextLine)
    {
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    }
    else if (pEvent == QKeySequence::MoveToStartOfDocument || (key == Qt::Key_Home && mods == Qt::NoModifier))
    {
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
    }
    else if (pEvent == QKeySequence::MoveToEndOfDocument || (key == Qt::Key_End && mods == Qt::NoModifier))
    {
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
    }
    else
    {
        // Keys not used here are passed on to the parent widget.
        pEvent->ignore();
        return;
    }
    pEvent->accept();
}

void CTranscriptView::UpdatePointer(const QPoint& pos)
{
    viewport()->setCursor(LinkAt(pos) >= 0 ? Qt::PointingHandCursor : m_textPointer);
}

// Decides what the press begins: a whole-line selection, a possible drag or a new selection. The
// link under it is just noted, since whether it is a click shows on release.
void CTranscriptView::mousePressEvent(QMouseEvent* pEvent)
{
    const QPoint pos = pEvent->position().toPoint();
    m_nPressedLink = pEvent->button() == Qt::LeftButton ? LinkAt(pos) : -1;
    m_bMightDrag = false;
    if (pEvent->button() != Qt::LeftButton)
    {
        pEvent->ignore();
        return;
    }
    Flush();
    const qint64 at = m_pText->Begin() + PositionAt(pos);
    // m_tripleClick is started by the double click; a press soon after it and close to the same
    // place is the third one.
    if (m_tripleClick.isValid() && !m_tripleClick.hasExpired(QApplication::doubleClickInterval()) &&
        (pos - m_doubleClickPos).manhattanLength() < QApplication::startDragDistance())
    {
        // A third click: the whole line.
        m_tripleClick.invalidate();
        const int line = m_pText->LineOf(at);
        m_nAnchor = m_pText->LineStart(line);
        m_nCursor = m_pText->LineEnd(line);
        m_bSelecting = false;
        SelectionChanged();
        CopyToSelectionClipboard();
        pEvent->accept();
        return;
    }
    const int under = CharacterAt(pos);
    if (!(pEvent->modifiers() & Qt::ShiftModifier) && hasSelection() && under >= selectionStart() &&
        under < selectionEnd())
    {
        // On the selection: it may be dragged away; a click without a drag ends it.
        m_bMightDrag = true;
        m_dragStart = pos;
        pEvent->accept();
        return;
    }
    // With Shift the old anchor stays, so the selection is extended to the clicked place.
    if (!(pEvent->modifiers() & Qt::ShiftModifier))
        m_nAnchor = at;
    m_nCursor = at;
    m_bSelecting = true;
    SelectionChanged();
    pEvent->accept();
}

void CTranscriptView::mouseMoveEvent(QMouseEvent* pEvent)
{
    const QPoint pos = pEvent->position().toPoint();
    if (m_bMightDrag && (pEvent->buttons() & Qt::LeftButton))
    {
        if ((pos - m_dragStart).manhattanLength() >= QApplication::startDragDistance())
        {
            // The selected characters, as the clipboard would get them.
            m_bMightDrag = false;
            m_nPressedLink = -1;
            auto* pDrag = new QDrag(this);
            pDrag->setMimeData(createMimeDataFromSelection());
            pDrag->exec(Qt::CopyAction);
        }
        pEvent->accept();
        return;
    }
    if (m_bSelecting && (pEvent->buttons() & Qt::LeftButton))
    {
        // Past the top or the bottom, the view scrolls along.
        QScrollBar* bar = verticalScrollBar();
        if (pos.y() < 0)
            bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
        else if (pos.y() > viewport()->height())
            bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        // Kept within the view's height, so that while it scrolls the selection ends at the
        // outermost line shown.
        const QPoint inside(pos.x(), std::clamp(pos.y(), 0, viewport()->height()));
        const qint64 at = m_pText->Begin() + PositionAt(inside);
        // Moves within one position cause no repaint and no message to screen readers.
        if (at != m_nCursor)
        {
            m_nCursor = at;
            SelectionChanged();
        }
    }
    UpdatePointer(pos);
    pEvent->accept();
}

// For platforms where selecting text is enough to paste it with the middle button, as on X11;
// elsewhere it does nothing.
void CTranscriptView::CopyToSelectionClipboard() const
{
    QClipboard* pClipboard = QApplication::clipboard();
    if (hasSelection() && pClipboard->supportsSelection())
        pClipboard->setMimeData(createMimeDataFromSelection(), QClipboard::Selection);
}

void CTranscriptView::wheelEvent(QWheelEvent* pEvent)
{
    if (!(pEvent->modifiers() & Qt::ControlModifier))
    {
        QAbstractScrollArea::wheelEvent(pEvent);
        return;
    }
    // Ctrl and the wheel make the text larger or smaller.
    const qreal steps = pEvent->angleDelta().y() / 120.0;
    QFont textFont = font();
    // Qt gives -1 as the point size of a font set in pixels, which is then changed in pixels.
    if (textFont.pointSizeF() > 0)
        textFont.setPointSizeF(std::clamp(textFont.pointSizeF() + steps, 4.0, 96.0));
    else
        textFont.setPixelSize(std::clamp(textFont.pixelSize() + qRound(steps), 4, 128));
    setFont(textFont);
    pEvent->accept();
}

void CTranscriptView::mouseReleaseEvent(QMouseEvent* pEvent)
{
    if (pEvent->button() == Qt::LeftButton && m_bMightDrag)
    {
        // A click on the selection, not a drag: it ends the selection there.
        m_bMightDrag = false;
        // The selection is emptied before the link test below, which wants none. A click on a link
        // that is itself selected, as after FocusLink, therefore opens it.
        m_nAnchor = m_nCursor = m_pText->Begin() + PositionAt(pEvent->position().toPoint());
        SelectionChanged();
    }
    if (pEvent->button() == Qt::LeftButton && m_bSelecting)
    {
        m_bSelecting = false;
        CopyToSelectionClipboard();
    }
    // A click, not the end of a selection that started on a link.
    const int pressed = m_nPressedLink;
    // Cleared before the test, so that a later release cannot open the same link again.
    m_nPressedLink = -1;
    if (pEvent->button() == Qt::LeftButton && pressed >= 0 && !hasSelection() &&
        LinkAt(pEvent->position().toPoint()) == pressed)
        OpenLink(pressed);
    pEvent->accept();
}

void CTranscriptView::mouseDoubleClickEvent(QMouseEvent* pEvent)
{
    if (pEvent->button() != Qt::LeftButton)
    {
        pEvent->ignore();
        return;
    }
    // The word under the pointer.
    Flush();
    const qint64 at = m_pText->Begin() + PositionAt(pEvent->position().toPoint());
    const int line = m_pText->LineOf(at);
    const qint64 lineStart = m_pText->LineStart(line);
    const QString text = m_pText->LineText(line);
    const int offset = static_cast<int>(at - lineStart);
    // A word: letters, digits, marks and '_'; anything else is a word of one character.
    const auto inWord = [&text](int i) {
        const QChar c = text.at(i);
        // Surrogates count as part of a word so that the two halves of one character are not
        // split.
        return c.isLetterOrNumber() || c.isMark() || c == u'_' || c.isSurrogate();
    };
    int start = offset, end = offset;
    // Between a word and what follows it, the word wins. In "foo bar", offset 3 is the blank, so
    // from becomes 2 and the selection runs from 0 to 3; offset 4 selects 4 to 7. At the blank
    // between two non-word characters, from is -1 and just the one character is taken.
    int from = offset < text.size() && inWord(offset) ? offset : offset > 0 && inWord(offset - 1) ? offset - 1 : -1;
    if (from >= 0)
    {
        start = end = from;
        while (start > 0 && inWord(start - 1))
            --start;
        while (end < text.size() && inWord(end))
            ++end;
    }
    else if (offset < text.size())
    {
        end = offset + 1;
    }
    m_nAnchor = lineStart + start;
    m_nCursor = lineStart + end;
    m_bSelecting = false;
    m_bMightDrag = false;
    SelectionChanged();
    CopyToSelectionClipboard();
    // Starts the time within which mousePressEvent takes the next press for a third click.
    m_tripleClick.start();
    m_doubleClickPos = pEvent->position().toPoint();
    pEvent->accept();
}

// exec returns when the menu closes, so the menu can live on the stack, and the state of its
// entries is that of the moment it opened.
void CTranscriptView::contextMenuEvent(QContextMenuEvent* pEvent)
{
    QMenu menu(this);
    QAction* pCopy = menu.addAction(tr("&Copy"), this, [this] { copy(); });
    pCopy->setShortcut(QKeySequence::Copy);
    pCopy->setEnabled(hasSelection());
    menu.addSeparator();
    QAction* pAll = menu.addAction(tr("Select All"), this, [this] { selectAll(); });
    pAll->setShortcut(QKeySequence::SelectAll);
    pAll->setEnabled(CharacterCount() > 0);
    menu.exec(pEvent->globalPos());
}

void CTranscriptView::leaveEvent(QEvent* pEvent)
{
    // The pointer may leave while over a link, and without this the hand would remain set on the
    // viewport.
    viewport()->setCursor(m_textPointer);
    QAbstractScrollArea::leaveEvent(pEvent);
}
