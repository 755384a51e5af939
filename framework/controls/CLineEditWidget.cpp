#include "framework/controls/CLineEditWidget.h"

#include "framework/core/Afx.h"
#include "framework/core/TextCodec.h"

#include <QHelpEvent>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextDocument>
#include <QToolTip>
#include <QValidator>

#include <algorithm>

namespace {

// Keeps a user's edit within the field's limit in characters: a typed character
// past the limit is refused, pasted text is cut so that the field holds the limit.
class CCharLimitValidator : public QValidator
{
public:
    explicit CCharLimitValidator(CLineEditWidget* pEdit)
        : QValidator(pEdit)
        , m_pEdit(pEdit)
    {}

    State validate(QString& input, int& pos) const override
    {
        if (m_pEdit->IsProgramWrite())
            return Acceptable;
        if (!m_pEdit->isReadOnly())
            KeepOneLine(input, pos);
        const int limit = m_pEdit->Limit();
        if (limit <= 0 || CountCodePoints(input) <= limit)
            return Acceptable;
        const QString& before = m_pEdit->PreviousText();
        // The edit replaced a middle part of the old text: the selection (or the
        // cursor) it was made at, when the new text agrees with that; otherwise the
        // longest common ends.
        const qsizetype start = m_pEdit->EditStart(), end = m_pEdit->EditEnd();
        qsizetype prefix = 0;
        qsizetype suffix = 0;
        if (0 <= start && start <= end && end <= before.size() && input.size() >= start + (before.size() - end) &&
            QStringView(input).left(start) == QStringView(before).left(start) &&
            QStringView(input).right(before.size() - end) == QStringView(before).mid(end))
        {
            prefix = start;
            suffix = before.size() - end;
        }
        else
        {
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
    // What the user types or pastes into a single-line field stays one line of
    // text, exactly as it will be sent: each line break (CR LF, CR, LF) becomes one
    // blank, other control characters are dropped; a tab is ordinary text.
    static void KeepOneLine(QString& input, int& pos)
    {
        const auto isControl = [](QChar c) { return c.unicode() < 0x20 && c != u'\t'; };
        if (std::none_of(input.cbegin(), input.cend(), isControl))
            return;
        QString out;
        out.reserve(input.size());
        int newPos = 0;
        for (qsizetype i = 0; i < input.size(); ++i)
        {
            const QChar c = input.at(i);
            qsizetype consumed = 1;
            if (c == u'\r' || c == u'\n')
            {
                if (c == u'\r' && i + 1 < input.size() && input.at(i + 1) == u'\n')
                    consumed = 2;
                out += QLatin1Char(' ');
            }
            else if (!isControl(c))
            {
                out += c;
            }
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

CLineEditWidget::CLineEditWidget(bool bReadOnly, QWidget* pParent)
    : QLineEdit(pParent)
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
        emit ControlNotify(EN_UPDATE);
        emit ControlNotify(EN_CHANGE);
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
    // A text the program shows is shown from its start, also when it is wider
    // than the field.
    if (isReadOnly())
        setCursorPosition(0);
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

bool CLineEditWidget::IsTextCut() const
{
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect contents =
        style()->subElementRect(QStyle::SE_LineEditContents, &option, this).marginsRemoved(textMargins());
    // The field keeps a small margin of its own on each side of the text.
    constexpr int kInnerMargins = 2 * 2;
    return fontMetrics().horizontalAdvance(displayText()) > contents.width() - kInnerMargins;
}

bool CLineEditWidget::event(QEvent* pEvent)
{
    if (pEvent->type() != QEvent::ToolTip || !isReadOnly() || !toolTip().isEmpty())
        return QLineEdit::event(pEvent);
    if (IsTextCut())
        QToolTip::showText(static_cast<QHelpEvent*>(pEvent)->globalPos(),
                           Qt::convertFromPlainText(displayText(), Qt::WhiteSpaceNoWrap), this);
    else
        QToolTip::hideText();
    return true;
}
