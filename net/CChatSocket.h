// The connection to the chat server: cuts the received bytes into lines and hands
// each one to the document; sends whole lines.
#pragma once

#include "framework/socket/CSocket.h"

#include <cstddef>

class CDrovikDoc;

class CChatSocket : public CSocket
{
public:
    explicit CChatSocket(CDrovikDoc* pDoc);
    ~CChatSocket() override;

    // Sends the whole line in one call; TRUE when it went out.
    BOOL SendLine(const CString& strLine);

    CString GetLine() const { return m_strLine; }
    CString GetNick() const { return m_strNick; }
    void SetNick(const CString& strNick) { m_strNick = strNick; }
    BOOL IsJoined() const { return m_bJoined; }
    void SetJoined(BOOL bJoined) { m_bJoined = bJoined; }

    void OnReceive(int nErrorCode) override;
    void OnClose(int nErrorCode) override;

    // The longest unfinished line kept; the rest of a longer one is dropped.
    static constexpr int kMaxPendingLine = 1024 * 1024;
    // Sets that bound (kMaxPendingLine unless changed).
    void SetMaxPendingLine(int nBytes) { m_nMaxPendingLine = nBytes; }
    // The most bytes taken from the socket by one read.
    static constexpr int kReadSize = 255;
    // The most reads in one notification (one event-loop turn).
    static constexpr int kMaxReadsPerTurn = 64;

    CDrovikDoc* m_pDoc;
    CString m_strBuffer;  // received bytes not yet handed over as lines
    CString m_strLine;    // the line being handled
    CString m_strNick;
    BOOL m_bJoined;

protected:
    // Hands the line in m_strLine to the document.
    virtual void HandOverLine();
    // The document decides, asking the user if need be.
    BOOL OnUntrustedCertificate(const CCertificateInfo& rInfo) override;
    // The document's key for this server, from the user's profile.
    BOOL OnIdentityRequested(const CString& strHost, UINT nPort, std::unique_ptr<CTlsIdentity>& rpIdentity,
                             CString& rstrWhy) override;

private:
    // Adds one read's bytes to the buffer and hands over the lines they complete
    // (this socket may be deleted when it returns).
    void TakeChunk(const char* pChunk, int nLength);
    // Hands over every complete line in the buffer; false when this socket was
    // deleted while a line was handled.
    bool DispatchLines();
    // Forgets the unfinished line in the buffer.
    void DropPending();
    // Where the next search for a line end in the buffer begins.
    size_t SearchStart() const;

    // The first m_nNoLineEnd bytes of the buffer hold no line end: each byte is
    // searched about once even while a long line arrives 255 bytes at a time.
    size_t m_nNoLineEnd = 0;
    int m_nMaxPendingLine = kMaxPendingLine;
    bool m_bDropping = false;  // inside an over-long line, skipping to its end
};
