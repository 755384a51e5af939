#include "net/CChatSocket.h"

#include "document/CDrovikDoc.h"
#include "ui/CDrovikView.h"

#include <algorithm>
#include <string>

namespace {
constexpr const char* kLineEnd = "\r\n";
}

CChatSocket::CChatSocket(CDrovikDoc* pDoc)
    : m_pDoc(pDoc)
    , m_bJoined(FALSE)
{}

CChatSocket::~CChatSocket() = default;

BOOL CChatSocket::SendLine(const CString& strLine)
{
    return Send(strLine.GetString(), strLine.GetLength()) >= 0 ? TRUE : FALSE;
}

void CChatSocket::OnReceive(int nErrorCode)
{
    (void)nErrorCode;
    // Several reads per notification while bytes keep waiting: the transcript is
    // drawn once per event-loop turn, so a turn per 255 bytes would spend most of
    // a flood repainting. The reads per turn are bounded so that painting and
    // input still get their turn.
    const std::weak_ptr<const int> lifetime = GetLifetime();
    for (int i = 0; i < kMaxReadsPerTurn; ++i)
    {
        char chunk[kReadSize];
        const int n = Receive(chunk, kReadSize);
        if (n <= 0)
            return;  // nothing more now; at the end or on failure OnClose reports it
        TakeChunk(chunk, n);
        if (lifetime.expired() || n < kReadSize)
            return;
    }
}

void CChatSocket::TakeChunk(const char* pChunk, int nLength)
{
    // A NUL byte is dropped on its own; every other byte is kept.
    std::string& buffer = m_strBuffer.str();
    std::copy_if(pChunk, pChunk + nLength, std::back_inserter(buffer), [](char c) { return c != '\0'; });

    if (m_bDropping)
    {
        const size_t nEnd = buffer.find(kLineEnd, SearchStart());
        if (nEnd == std::string::npos)
        {
            DropPending();
            return;
        }
        buffer.erase(0, nEnd + 2);
        m_nNoLineEnd = 0;
        m_bDropping = false;
    }
    if (!DispatchLines())
        return;

    // A CR at the end may be the first half of the line end, not part of the line.
    const std::string& rest = m_strBuffer.str();
    const size_t nPending = rest.size() - (!rest.empty() && rest.back() == '\r' ? 1 : 0);
    if (nPending > static_cast<size_t>(m_nMaxPendingLine))
    {
        DropPending();
        m_bDropping = true;
        if (m_pDoc && m_pDoc->m_pView)
            m_pDoc->m_pView->AppendTranscript("Dropped an over-long line from the server.\r\n");
    }
}

size_t CChatSocket::SearchStart() const
{
    // A line end may straddle the known part and what follows it.
    const size_t nKnown = std::min(m_nNoLineEnd, m_strBuffer.str().size());
    return nKnown > 0 ? nKnown - 1 : 0;
}

void CChatSocket::DropPending()
{
    // Keeps only a CR that may be the first half of the line end.
    std::string& buffer = m_strBuffer.str();
    const bool bCR = !buffer.empty() && buffer.back() == '\r';
    buffer.clear();
    if (bCR)
        buffer.push_back('\r');
    m_nNoLineEnd = buffer.size();
}

bool CChatSocket::DispatchLines()
{
    const std::weak_ptr<const int> lifetime = GetLifetime();
    for (;;)
    {
        std::string& buffer = m_strBuffer.str();
        const size_t nEnd = buffer.find(kLineEnd, SearchStart());
        if (nEnd == std::string::npos)
        {
            m_nNoLineEnd = buffer.size();
            return true;
        }
        // The line leaves the buffer before it is handed over: a nested read while
        // the line is handled (a modal prompt) starts from the next line.
        m_strLine = CString(buffer.substr(0, nEnd));
        buffer.erase(0, nEnd + 2);
        m_nNoLineEnd = 0;
        HandOverLine();
        if (lifetime.expired())
            return false;
    }
}

void CChatSocket::HandOverLine()
{
    if (m_pDoc)
        m_pDoc->ProcessServerLine();
}

BOOL CChatSocket::OnUntrustedCertificate(const CCertificateInfo& rInfo)
{
    return m_pDoc ? m_pDoc->ConfirmCertificate(rInfo) : FALSE;
}

BOOL CChatSocket::OnIdentityRequested(const CString& strHost, UINT nPort, std::unique_ptr<CTlsIdentity>& rpIdentity,
                                      CString& rstrWhy)
{
    return m_pDoc ? m_pDoc->ProvideIdentity(strHost, nPort, rpIdentity, rstrWhy) : TRUE;
}

void CChatSocket::OnClose(int nErrorCode)
{
    (void)nErrorCode;
    // The document tells the user and closes this socket's descriptor; it keeps
    // the object until CONNECT or DISCONNECT.
    if (m_pDoc)
        m_pDoc->OnLinkClosed(this);
}
