/*
 * Presents the transcript view to screen readers through Qt's accessibility layer. Install
 * registers a factory that Qt asks for an interface when it meets a CTranscriptView; text,
 * selection and geometry calls are then translated to the view's own methods. Links are child
 * objects made on demand by child() and kept in m_linkIds under the link's key, so a link keeps
 * its object while its index shifts. Offsets count from the first character the view holds, and
 * points and rectangles are in screen coordinates.
 */
#include "framework/controls/transcript/CTranscriptAccessible.h"

#include "framework/controls/transcript/CTranscriptView.h"

#include <QPointer>
#include <QScrollBar>

namespace {

// Unites the cursor rectangles from nStart up to and including nEnd, since the cursor at nEnd
// marks the right edge of the last character. Positions whose line is not on screen give a null
// rectangle, which adds nothing to the union. A range that wraps gets one box around its rows.
QRect RangeRect(CTranscriptView* pEdit, int nStart, int nEnd)
{
    QRect rect = pEdit->CursorRect(nStart);
    for (int at = nStart + 1; at <= nEnd; ++at)
        rect = rect.united(pEdit->CursorRect(at));
    if (rect.isNull())
        return QRect();
    return QRect(pEdit->viewport()->mapToGlobal(rect.topLeft()), rect.size());
}

// One link of the transcript.
class CTextLinkAccessible : public QAccessibleInterface,
                            public QAccessibleHyperlinkInterface,
                            public QAccessibleActionInterface
{
public:
    // Takes the link's key, its absolute start in the text's history, because an index would come
    // to mean another link as soon as an older one is dropped.
    CTextLinkAccessible(CTranscriptView* pEdit, qint64 nKey)
        : m_pEdit(pEdit)
        , m_nKey(nKey)
    {}

    // False once the view is destroyed or the link has left the text. Qt may still hold the object
    // then, so the methods that use the index check it first.
    bool isValid() const override { return Index() >= 0; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_pEdit ? m_pEdit->window()->windowHandle() : nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_pEdit.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    // The name and the value are both the address the link opens; anchor() gives the characters
    // that stand in the text.
    QString text(QAccessible::Text t) const override
    {
        const int index = Index();
        if (index < 0)
            return QString();
        if (t == QAccessible::Name || t == QAccessible::Value)
            return m_pEdit->LinkUrl(index);
        return QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        const int index = Index();
        if (index < 0)
            return QRect();
        const int start = m_pEdit->LinkStart(index);
        return RangeRect(m_pEdit, start, start + m_pEdit->LinkLength(index));
    }
    QAccessible::Role role() const override { return QAccessible::Link; }
    // A lost link reports just the invalid flag. Otherwise a link counts as focused when the view
    // has the keyboard focus and its selection covers exactly this link, which is how FocusLink
    // marks it.
    QAccessible::State state() const override
    {
        QAccessible::State s;
        const int index = Index();
        if (index < 0)
        {
            s.invalid = true;
            return s;
        }
        s.focusable = true;
        s.linked = true;
        s.readOnly = true;
        s.focused = m_pEdit->hasFocus() && m_pEdit->FocusedLink() == index;
        return s;
    }
    // The casts matter: with several base classes, each interface lies at its own address inside
    // the object, and the caller takes the returned void* for the interface it asked for.
    // Returning plain this would hand it the wrong one.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::HyperlinkInterface)
            return static_cast<QAccessibleHyperlinkInterface*>(this);
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    // QAccessibleHyperlinkInterface
    QString anchor() const override
    {
        const int index = Index();
        if (index < 0)
            return QString();
        return m_pEdit->Text(m_pEdit->LinkStart(index), m_pEdit->LinkStart(index) + m_pEdit->LinkLength(index));
    }
    QString anchorTarget() const override { return text(QAccessible::Name); }
    int startIndex() const override
    {
        const int index = Index();
        return index < 0 ? -1 : m_pEdit->LinkStart(index);
    }
    int endIndex() const override
    {
        const int index = Index();
        return index < 0 ? -1 : m_pEdit->LinkStart(index) + m_pEdit->LinkLength(index);
    }

    // QAccessibleActionInterface
    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    // Pressing opens the address as a click would; focusing selects the link in the view and
    // scrolls to it.
    void doAction(const QString& action) override
    {
        const int index = Index();
        if (index < 0)
            return;
        if (action == pressAction())
            m_pEdit->OpenLink(index);
        else if (action == setFocusAction())
            m_pEdit->FocusLink(index);
    }
    // Must agree with CTranscriptView::keyPressEvent, where Return opens the link in focus.
    QStringList keyBindingsForAction(const QString& action) const override
    {
        return action == pressAction() ? QStringList{QStringLiteral("Return")} : QStringList();
    }

private:
    // Everything the object reports starts here. The QPointer turns null when the view is
    // destroyed, so that case and a dropped link both come out as -1.
    int Index() const { return m_pEdit ? m_pEdit->LinkIndexOfKey(m_nKey) : -1; }

    QPointer<CTranscriptView> m_pEdit;
    qint64 m_nKey;
};

// Qt offers class names to the installed factories; nullptr leaves the object to the others. The
// static_cast relies on the name test before it.
QAccessibleInterface* Factory(const QString& className, QObject* pObject)
{
    if (className == QLatin1String("CTranscriptView") && pObject && pObject->isWidgetType())
        return new CTranscriptAccessible(static_cast<CTranscriptView*>(pObject));
    return nullptr;
}

}  // namespace

CTranscriptAccessible::CTranscriptAccessible(CTranscriptView* pEdit)
    : QAccessibleWidget(pEdit, QAccessible::EditableText)
{}

// The link objects are registered with Qt, which owns them from then on, so they are removed by id
// and not deleted directly.
CTranscriptAccessible::~CTranscriptAccessible()
{
    for (const auto& [key, id] : m_linkIds)
        QAccessible::deleteAccessibleInterface(id);
}

// The constructor of each view calls this, and the flag keeps the factory from being installed
// more than once.
void CTranscriptAccessible::Install()
{
    static bool bInstalled = false;
    if (!bInstalled)
    {
        bInstalled = true;
        QAccessible::installFactory(Factory);
    }
}

CTranscriptView* CTranscriptAccessible::Edit() const
{
    return static_cast<CTranscriptView*>(widget());
}

void* CTranscriptAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State CTranscriptAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    s.multiLine = true;
    s.readOnly = Edit()->isReadOnly();
    s.editable = !Edit()->isReadOnly();
    s.selectableText = true;
    return s;
}

QString CTranscriptAccessible::text(QAccessible::Text t) const
{
    if (t == QAccessible::Value)
        return text(0, characterCount());
    return QAccessibleWidget::text(t);
}

// Link objects are released here, when child() is next called, and not at the moment their text is
// dropped. Until then they report themselves invalid through Index().
void CTranscriptAccessible::Prune()
{
    for (auto it = m_linkIds.begin(); it != m_linkIds.end();)
    {
        if (Edit()->LinkIndexOfKey(it->first) < 0)
        {
            QAccessible::deleteAccessibleInterface(it->second);
            it = m_linkIds.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

int CTranscriptAccessible::childCount() const
{
    return Edit()->LinkCount();
}

// Asking twice for the same link gives the same object, as screen readers compare them. Pruning
// first keeps m_linkIds from growing with links long gone; it changes just this cache, hence the
// const_cast in a const method.
QAccessibleInterface* CTranscriptAccessible::child(int nIndex) const
{
    if (nIndex < 0 || nIndex >= Edit()->LinkCount())
        return nullptr;
    const_cast<CTranscriptAccessible*>(this)->Prune();
    const qint64 key = Edit()->LinkKey(nIndex);
    auto it = m_linkIds.find(key);
    if (it == m_linkIds.end())
    {
        auto* pLink = new CTextLinkAccessible(Edit(), key);
        it = m_linkIds.emplace(key, QAccessible::registerAccessibleInterface(pLink)).first;
    }
    return QAccessible::accessibleInterface(it->second);
}

// The map is ordered by key and not by object, so it is searched entry by entry. An object whose
// link is gone gives -1 through LinkIndexOfKey.
int CTranscriptAccessible::indexOfChild(const QAccessibleInterface* pChild) const
{
    if (!pChild || pChild->role() != QAccessible::Link)
        return -1;
    for (const auto& [key, id] : m_linkIds)
        if (QAccessible::accessibleInterface(id) == pChild)
            return Edit()->LinkIndexOfKey(key);
    return -1;
}

QAccessibleInterface* CTranscriptAccessible::childAt(int x, int y) const
{
    const int index = Edit()->LinkAt(Edit()->viewport()->mapFromGlobal(QPoint(x, y)));
    return index >= 0 ? child(index) : nullptr;
}

// The view has a single selection, number 0; other numbers, or no selection, give the empty range
// 0 to 0.
void CTranscriptAccessible::selection(int nSelection, int* pnStart, int* pnEnd) const
{
    if (nSelection != 0 || !Edit()->hasSelection())
    {
        *pnStart = *pnEnd = 0;
        return;
    }
    *pnStart = Edit()->selectionStart();
    *pnEnd = Edit()->selectionEnd();
}

int CTranscriptAccessible::selectionCount() const
{
    return Edit()->hasSelection() ? 1 : 0;
}

// As there is just one selection, adding one replaces it.
void CTranscriptAccessible::addSelection(int nStart, int nEnd)
{
    setSelection(0, nStart, nEnd);
}

void CTranscriptAccessible::removeSelection(int nSelection)
{
    if (nSelection != 0)
        return;
    Edit()->clearSelection();
}

// Offsets outside the text are moved to its nearest end. The start becomes the anchor and the end
// the cursor.
void CTranscriptAccessible::setSelection(int nSelection, int nStart, int nEnd)
{
    if (nSelection != 0)
        return;
    const int count = characterCount();
    Edit()->setSelection(std::clamp(nStart, 0, count), std::clamp(nEnd, 0, count));
}

int CTranscriptAccessible::cursorPosition() const
{
    return Edit()->cursorPosition();
}

void CTranscriptAccessible::setCursorPosition(int nPosition)
{
    const int at = std::clamp(nPosition, 0, characterCount());
    Edit()->setSelection(at, at);
}

// A negative end means the end of the text, and an end before the start gives an empty string.
// With 100 characters, (90, -1) reads 90 to 100 and (50, 20) reads 50 to 50.
QString CTranscriptAccessible::text(int nStart, int nEnd) const
{
    const int count = characterCount();
    nStart = std::clamp(nStart, 0, count);
    nEnd = nEnd < 0 ? count : std::clamp(nEnd, nStart, count);
    return Edit()->Text(nStart, nEnd);
}

int CTranscriptAccessible::characterCount() const
{
    return Edit()->CharacterCount();
}

QRect CTranscriptAccessible::characterRect(int nOffset) const
{
    if (nOffset < 0 || nOffset >= characterCount())
        return QRect();
    return RangeRect(Edit(), nOffset, nOffset + 1);
}

int CTranscriptAccessible::offsetAtPoint(const QPoint& point) const
{
    return Edit()->PositionAt(Edit()->viewport()->mapFromGlobal(point));
}

// The range is selected as well as scrolled to. The end is brought into view first and the start
// last, so that the start wins when both do not fit.
void CTranscriptAccessible::scrollToSubstring(int nStart, int nEnd)
{
    setSelection(0, nStart, nEnd);
    Edit()->EnsureVisible(nEnd);
    Edit()->EnsureVisible(nStart);
}

QString CTranscriptAccessible::attributes(int nOffset, int* pnStart, int* pnEnd) const
{
    *pnStart = *pnEnd = nOffset;
    return QString();
}
