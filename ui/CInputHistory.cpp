/*
 * Turns plain Up and Down presses in the field into steps of one index through the sent lines,
 * where the index past the last line means the unsent draft.
 */
#include "ui/CInputHistory.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>

CInputHistory::CInputHistory(QLineEdit* pField)
    : QObject(pField)
    , m_pField(pField)
{
    pField->installEventFilter(this);
}

void CInputHistory::Add(const QString& strLine)
{
    if (!strLine.isEmpty() && (m_lines.empty() || m_lines.back() != strLine))
    {
        m_lines.push_back(strLine);
        if (m_lines.size() > static_cast<size_t>(kMaxLines))
            m_lines.pop_front();
    }
    // Set after the trim: with 100 lines kept it is 100, one past the newest.
    m_nPos = m_lines.size();
    m_strDraft.clear();
}

bool CInputHistory::eventFilter(QObject* pWatched, QEvent* pEvent)
{
    if (pWatched != m_pField || pEvent->type() != QEvent::KeyPress)
        return false;
    const auto* pKey = static_cast<const QKeyEvent*>(pEvent);
    // Arrow keys may carry the keypad flag, so it does not count as a modifier.
    if ((pKey->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    if (pKey->key() == Qt::Key_Up)
    {
        Older();
        return true;
    }
    if (pKey->key() == Qt::Key_Down)
    {
        Newer();
        return true;
    }
    return false;
}

void CInputHistory::Older()
{
    if (m_nPos == 0)
        return;
    // Only the draft is saved; edits to a recalled line are lost once another is shown.
    if (m_nPos == m_lines.size())
        m_strDraft = m_pField->text();
    --m_nPos;
    m_pField->setText(m_lines[m_nPos]);
}

void CInputHistory::Newer()
{
    if (m_nPos >= m_lines.size())
        return;
    ++m_nPos;
    m_pField->setText(m_nPos == m_lines.size() ? m_strDraft : m_lines[m_nPos]);
}
