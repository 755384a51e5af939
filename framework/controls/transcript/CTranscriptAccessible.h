// What screen readers see of the transcript: its text, and each link in it as an
// object of its own (role link, named by its address) that can be pressed.
#pragma once

#include <QAccessibleWidget>

#include <map>

class CTranscriptView;

class CTranscriptAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit CTranscriptAccessible(CTranscriptView* pEdit);
    ~CTranscriptAccessible() override;

    // Makes the accessibility layer use this class for every transcript control.
    static void Install();

    void* interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;

    // The links, oldest first.
    int childCount() const override;
    QAccessibleInterface* child(int nIndex) const override;
    int indexOfChild(const QAccessibleInterface* pChild) const override;
    QAccessibleInterface* childAt(int x, int y) const override;

    // QAccessibleTextInterface
    void selection(int nSelection, int* pnStart, int* pnEnd) const override;
    int selectionCount() const override;
    void addSelection(int nStart, int nEnd) override;
    void removeSelection(int nSelection) override;
    void setSelection(int nSelection, int nStart, int nEnd) override;
    int cursorPosition() const override;
    void setCursorPosition(int nPosition) override;
    QString text(int nStart, int nEnd) const override;
    int characterCount() const override;
    QRect characterRect(int nOffset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int nStart, int nEnd) override;
    QString attributes(int nOffset, int* pnStart, int* pnEnd) const override;

private:
    CTranscriptView* Edit() const;
    // Drops the objects of links that left the text.
    void Prune();

    // One object per link, by where the link started in the text's history.
    mutable std::map<qint64, QAccessible::Id> m_linkIds;
};
