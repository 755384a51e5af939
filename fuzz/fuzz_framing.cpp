// The chat connection's framing: arbitrary bytes, written in arbitrary chunks by
// the far end of a real loopback connection, are cut into the lines of a plain
// reference split of the same bytes, each handed over once and in order. Lines
// may be handed over while an earlier one is still being handled (as when the nick
// prompt's loop runs), and the bound on an unfinished line is small here, so that
// over-long lines are dropped whole with one notice each and the buffer never
// holds more than the bound allows.
#include "document/CDrovikDoc.h"
#include "fuzz/FuzzSupport.h"
#include "net/CChatSocket.h"
#include "ui/CDrovikView.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::string kDropped = "Dropped an over-long line from the server.\r\n";
const std::string kDisconnected = "You are DISCONNECTED\r\n";

[[noreturn]] void Fail(const char* what)
{
    Fuzz::Fail("framing", what);
}

// The form the connection reports to (its notices are all that reach it here).
struct Form
{
    QWidget host;
    CDrovikDoc doc;
    CDrovikView view;
    Form()
    {
        view.Create(&host);
        view.SetDocument(&doc);
        doc.OnNewDocument();
        view.OnInitialUpdate();
    }
};

// One run: the chunks still to be written and what was handed over.
struct Run
{
    std::vector<std::string> chunks;
    size_t nextChunk = 0;
    uint32_t nestMask = 0;
    int peerFd = -1;
    int clientFd = -1;
    int bound = 0;
    int depth = 0;
    std::vector<std::string> lines;
    size_t linesAtClose = SIZE_MAX;

    bool Consumed() const { return Fuzz::IsConsumed(peerFd, clientFd); }

    // Writes the next chunk and waits until the connection has taken all of it.
    bool DeliverNext()
    {
        if (nextChunk == chunks.size())
            return false;
        const std::string& chunk = chunks[nextChunk++];
        if (!Fuzz::WriteAll(peerFd, QByteArray::fromStdString(chunk)))
            Fail("the far end could not write");
        if (!Fuzz::SpinUntil([this] { return Consumed(); }))
            Fail("the connection stopped reading");
        return true;
    }
};

class ProbeSocket : public CChatSocket
{
public:
    ProbeSocket(CDrovikDoc* pDoc, Run& run)
        : CChatSocket(pDoc)
        , m_run(run)
    {}

    void OnClose(int nErrorCode) override
    {
        if (m_run.linesAtClose != SIZE_MAX)
            Fail("the end was reported twice");
        m_run.linesAtClose = m_run.lines.size();
        CChatSocket::OnClose(nErrorCode);
    }

protected:
    void HandOverLine() override
    {
        const std::string line = m_strLine.str();
        if (line.find("\r\n") != std::string::npos || line.find('\0') != std::string::npos)
            Fail("a handed-over line holds a line end or a NUL");
        // While a line is handled the buffer holds at most the rest of one read
        // (one more for each line handled around it) besides what the bound keeps.
        if (m_strBuffer.GetLength() > m_run.bound + 1 + kReadSize * (m_run.depth + 1))
            Fail("the buffer passed its bound while a line was handled");
        m_run.lines.push_back(line);
        // Some lines are handled in a nested event loop that takes in more bytes,
        // as the nick prompt's loop does.
        const size_t n = m_run.lines.size();
        if (m_run.depth < 3 && (m_run.nestMask >> (n % 32) & 1u) && m_run.nextChunk < m_run.chunks.size())
        {
            ++m_run.depth;
            m_run.DeliverNext();
            --m_run.depth;
        }
    }

private:
    Run& m_run;
};

size_t Count(const std::string& haystack, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::EnsureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Form* pForm = new Form;  // lives as long as the process
    FuzzedDataProvider provider(data, size);
    Run run;
    run.bound = provider.ConsumeIntegralInRange<int>(1, 300);
    run.nestMask = provider.ConsumeIntegral<uint32_t>();
    const bool bCloseAtEnd = provider.ConsumeBool();
    std::string all;
    while (provider.remaining_bytes() > 0)
    {
        const size_t n = provider.ConsumeIntegralInRange<size_t>(1, 600);
        run.chunks.push_back(provider.ConsumeBytesAsString(n));
        all += run.chunks.back();
    }

    pForm->view.m_strTranscript.Empty();
    pForm->view.UpdateData(FALSE);

    auto* pSocket = new ProbeSocket(&pForm->doc, run);
    // The document's connection, as CONNECT makes it: the end of the link is
    // told for the connection the document holds.
    pForm->doc.m_pSocket = pSocket;
    pSocket->SetMaxPendingLine(run.bound);
    if (!pSocket->Create() || !pSocket->Connect("127.0.0.1", Fuzz::Listener::Instance().Port()))
        Fail("cannot connect to the loopback listener");
    run.peerFd = Fuzz::Listener::Instance().Accept();
    run.clientFd = pSocket->GetSocketHandle();
    if (run.peerFd < 0)
        Fail("cannot accept the connection");

    while (run.DeliverNext())
    {
        if (pSocket->m_strBuffer.GetLength() > run.bound + 1)
            Fail("the buffer passed its bound");
    }
    if (bCloseAtEnd)
    {
        ::shutdown(run.peerFd, SHUT_WR);
        if (!Fuzz::SpinUntil([&run] { return run.linesAtClose != SIZE_MAX; }))
            Fail("the end of the connection was not reported");
        // Nothing more may come after the end was reported.
        QCoreApplication::processEvents();
    }

    std::string rest;
    const std::vector<std::string> want = Fuzz::SplitLines(all, &rest);
    // Every line of the reference is handed over, in order, except over-long ones,
    // which may be dropped whole.
    size_t j = 0, dropped = 0;
    for (const std::string& line : want)
    {
        if (j < run.lines.size() && run.lines[j] == line)
        {
            ++j;
        }
        else
        {
            if (line.size() <= static_cast<size_t>(run.bound))
                Fail("a line within the bound was lost or changed");
            ++dropped;
        }
    }
    if (j != run.lines.size())
        Fail("a line was handed over that the bytes do not hold, or twice");

    // The unfinished rest waits in the buffer, unless it passed the bound.
    const size_t restPending = rest.size() - (!rest.empty() && rest.back() == '\r' ? 1 : 0);
    const bool bRestDropped = restPending > static_cast<size_t>(run.bound);
    if (!bRestDropped && pSocket->m_strBuffer.str() != rest)
        Fail("the unfinished line is not kept as received");
    if (bRestDropped && pSocket->m_strBuffer.GetLength() > 1)
        Fail("an over-long unfinished line is still kept");

    const std::string& transcript = pForm->view.m_strTranscript.str();
    if (Count(transcript, kDropped) != dropped + (bRestDropped ? 1 : 0))
        Fail("not one notice per dropped line");
    const size_t nEnd = Count(transcript, kDisconnected);
    if (nEnd != (bCloseAtEnd ? 1u : 0u))
        Fail("the end of the connection was not reported exactly once");
    if (bCloseAtEnd &&
        (run.linesAtClose != run.lines.size() || transcript.size() < kDisconnected.size() ||
         transcript.compare(transcript.size() - kDisconnected.size(), std::string::npos, kDisconnected) != 0))
        Fail("the end was reported before every line was handed over");
    if (transcript.size() != Count(transcript, kDropped) * kDropped.size() + nEnd * kDisconnected.size())
        Fail("the transcript holds more than the notices");

    // The far end goes with a reset, so that nothing lingers, then the connection.
    Fuzz::CloseHard(run.peerFd);
    pForm->doc.m_pSocket = nullptr;
    pForm->doc.m_bLinkClosed = 0;
    delete pSocket;
    return 0;
}
