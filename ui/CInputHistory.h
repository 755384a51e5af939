// The lines sent from the input field, recalled with Up and Down as a shell does:
// Up goes to older lines, Down to newer ones, and Down past the newest brings back
// what was being typed. Kept for this run only.
#pragma once

#include <QObject>
#include <QString>

#include <deque>

class QLineEdit;

class CInputHistory : public QObject
{
public:
    static constexpr int kMaxLines = 100;

    // Watches pField's keys; the field owns the history.
    explicit CInputHistory(QLineEdit* pField);

    // A line went out: it becomes the newest (an empty line, or one equal to the
    // newest, is not kept twice), and browsing starts again from what is typed next.
    void Add(const QString& strLine);
    int GetCount() const { return static_cast<int>(m_lines.size()); }

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

private:
    void Older();
    void Newer();

    QLineEdit* m_pField;
    std::deque<QString> m_lines;  // oldest first
    size_t m_nPos = 0;            // the line shown; m_lines.size(): the one being typed
    QString m_strDraft;           // what was being typed when browsing began
};
