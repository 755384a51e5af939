// The transcript control of the templates: a multi-line read-only text view.
#pragma once

#include "framework/controls/CTextField.h"
#include "framework/desktop/CLinkOpener.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QPalette>
#include <QTextCharFormat>
#include <QTextLayout>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class CTextStore;
class QMimeData;

// A multi-line read-only text: the transcript. It keeps no copy of the bytes: the
// member's history (CString::Mark) says what was appended and what was dropped
// from the front since the last exchange, and only that is shown or removed. New
// text is shown once per event-loop turn, so the cost of a line does not depend on
// the length of the conversation.
//
// The control draws its text itself: the text is held once, compactly (see
// CTextStore), and only the lines in view are laid out. The vertical scroll bar
// counts lines: its value is the line at the top of the view, and at its maximum
// the last line sits at the bottom. Positions are counted in characters from the
// start of the shown text, a line break being one character.
class CTranscriptView : public QAbstractScrollArea, public CTextField
{
    Q_OBJECT
public:
    CTranscriptView(bool bReadOnly, QWidget* pParent);
    ~CTranscriptView() override;

    void Refresh(const CString& value) override;
    CString Pull() override;
    void PullInto(CString& value) override;
    void SetLimitText(int) override {}
    void SelectAll() override { selectAll(); }

    // Shows whatever is still waiting to be shown (normally done by the event loop).
    void Flush();

    // The control shows text; it never takes the user's typing. The flag says
    // whether the field counts as read-only for the commands that edit text.
    bool isReadOnly() const { return m_bReadOnly; }
    void setReadOnly(bool bReadOnly) { m_bReadOnly = bReadOnly; }

    // The shown text, line breaks as '\n'.
    QString toPlainText() const;
    QString Text(int nFrom, int nTo) const;
    int CharacterCount() const;
    int LineCount() const;
    QString LineText(int nLine) const;
    // The line and the position nearest a point of the viewport.
    int LineAt(const QPoint& pos) const;
    int PositionAt(const QPoint& pos) const;
    // Where the caret at nPosition is drawn in the viewport; empty when out of view.
    QRect CursorRect(int nPosition) const;
    // How the character at nPosition is drawn: underlined in a link.
    QTextCharFormat CharFormatAt(int nPosition) const;
    // Scrolls as little as needed to show nPosition.
    void EnsureVisible(int nPosition);

    // The selection: from the anchor to the cursor.
    bool hasSelection() const { return SelStart() != SelEnd(); }
    int selectionStart() const;
    int selectionEnd() const;
    int cursorPosition() const;
    void setSelection(int nAnchor, int nPosition);
    void clearSelection();
    QString selectedText() const;
    void selectAll();
    void copy() const;

    // Web addresses in the text are links (see FindLinks): underlined, opened with
    // a click, reached with Tab and Shift+Tab while the control has the focus and
    // opened with Enter or Space. They are counted from the oldest shown.
    int LinkCount() const { return static_cast<int>(m_links.size()); }
    // Where link nIndex lies in the shown text, and the address it opens.
    int LinkStart(int nIndex) const;
    int LinkLength(int nIndex) const;
    QString LinkUrl(int nIndex) const;
    // The link under a point of the viewport, or -1.
    int LinkAt(const QPoint& pos) const;
    // Opens a link in the desktop's browser, without waiting for it; a failure
    // comes later as LinkOpenFailed.
    void OpenLink(int nIndex) const;
    // Selects a link and gives the control the focus, scrolled to show it.
    void FocusLink(int nIndex);
    // The link the selection covers exactly, or -1.
    int FocusedLink() const;
    // A name for a link that stays while it is in the text; and its index, or -1.
    qint64 LinkKey(int nIndex) const { return m_links[static_cast<size_t>(nIndex)].start; }
    int LinkIndexOfKey(qint64 nKey) const;

    // The selected characters as the clipboard gets them: plain text only.
    QMimeData* createMimeDataFromSelection() const;

signals:
    // The links changed: some were added or dropped.
    void LinksChanged();
    // Opening strUrl failed (see CLinkOpener): strProgram was to open it.
    void LinkOpenFailed(const QString& strUrl, CLinkOpener::Failure failure, const QString& strProgram);

protected:
    bool focusNextPrevChild(bool bNext) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    void mouseMoveEvent(QMouseEvent* pEvent) override;
    void mousePressEvent(QMouseEvent* pEvent) override;
    void mouseReleaseEvent(QMouseEvent* pEvent) override;
    void mouseDoubleClickEvent(QMouseEvent* pEvent) override;
    void wheelEvent(QWheelEvent* pEvent) override;
    void contextMenuEvent(QContextMenuEvent* pEvent) override;
    void leaveEvent(QEvent* pEvent) override;
    void paintEvent(QPaintEvent* pEvent) override;
    void resizeEvent(QResizeEvent* pEvent) override;
    void showEvent(QShowEvent* pEvent) override;
    void changeEvent(QEvent* pEvent) override;
    void focusInEvent(QFocusEvent* pEvent) override;
    void focusOutEvent(QFocusEvent* pEvent) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct LinkSpan
    {
        qint64 start;  // in positions of the text store
        int length;
    };
    // A line laid out at the viewport's width.
    struct LaidOutLine
    {
        std::unique_ptr<QTextLayout> layout;
        int height = 0;
    };
    // A line in view: where its top is in the viewport.
    struct ShownLine
    {
        int line;
        int top;
        QTextLayout* layout;
    };

    // Marks the links in strInserted, just appended at nFrom (a store position);
    // the start of the line it continues is looked at again.
    void MarkLinks(qint64 nFrom, const QString& strInserted);
    void ClearShown();
    int LinkIndexAt(int nPosition) const;
    void UpdatePointer(const QPoint& pos);

    // Shows value from scratch.
    void Rewrite(const CString& value);
    // Forgets what lies before nBegin; false when that needs a rewrite.
    bool DropBefore(uint64_t nBegin);
    // Shows n bytes that follow what is shown for good (the provisional tail included).
    void Show(const char* p, size_t n);
    // The widget now shows exactly the text of mark, a new history of the same bytes.
    void Adopt(const CString::Mark& mark);
    void ScheduleFlush();

    // Layout, cached by where the line starts.
    LaidOutLine& Layout(int nLine) const;
    void ForgetLayout(int nLine) const;
    void ForgetLayouts() const;
    int WrapWidth() const;
    // The lines in view, top to bottom.
    std::vector<ShownLine> ShownLines() const;
    bool AtEnd() const;
    // Sets the scroll bar's range after lines came or went; bAtEnd: stay at the end.
    void UpdateScrollRange(bool bAtEnd);
    // Lays out the last lines to see how many fit, then sets the range.
    int MeasureFit() const;
    void Remeasure(bool bAtEnd);
    // The position of the character under a point, or -1.
    int CharacterAt(const QPoint& pos) const;
    qint64 SelStart() const;
    qint64 SelEnd() const;
    void SelectionChanged();
    // Offers the selection to the X11 primary selection, where there is one.
    void CopyToSelectionClipboard() const;
    QPalette::ColorGroup ColorGroup() const;

    bool m_bReadOnly = true;
    bool m_bExchanged = false;
    bool m_bFlushPosted = false;
    CString::Mark m_mark;  // the member as last exchanged
    // In positions of the member's history: the widget shows the bytes from
    // m_mark.begin to m_nShownEnd, then m_strTail in a provisional form (a CR
    // that may start a line end, the first bytes of a character) that the next
    // bytes replace, then nothing of m_strPending yet.
    uint64_t m_nShownEnd = 0;
    std::string m_strTail;
    int m_nTailChars = 0;                 // what the tail takes in the widget
    std::string m_strPending;             // appended since the last turn, not shown yet
    std::deque<uint64_t> m_lineStarts;    // where each line after the first starts
    bool m_bAmbiguous = false;            // the shown text may not give back its bytes
    std::unique_ptr<CTextStore> m_pText;  // what is shown
    std::deque<LinkSpan> m_links;
    mutable std::unordered_map<qint64, LaidOutLine> m_layouts;
    mutable int m_nLayoutWidth = -1;
    int m_nFit = 1;        // how many of the last lines fit in the view
    qint64 m_nAnchor = 0;  // the selection, in store positions
    qint64 m_nCursor = 0;
    bool m_bSelecting = false;  // the mouse button is down, selecting
    bool m_bMightDrag = false;  // pressed on the selection: a drag may start
    QPoint m_dragStart;
    QElapsedTimer m_tripleClick;  // since the last double click
    QPoint m_doubleClickPos;
    int m_nPressedLink = -1;
    Qt::CursorShape m_textPointer = Qt::IBeamCursor;
    CLinkOpener* m_pOpener = nullptr;  // a child of the control
};
