// The room's rules in process: the room on the local backend, with peers that
// record every line delivered to them. No socket, no server process.
#include "server/ops/ServerLog.h"
#include "server/room/ChatRoom.h"
#include "server/room/LocalBackend.h"
#include "server/room/RoomParticipant.h"

#include <QtTest>

#include <map>
#include <memory>
#include <string>

namespace {
// Plays a connected client and gathers everything the room sends it in one string. Lines come by
// two routes: straight through Deliver, and through the shared broadcast log, which each peer
// reads with its own cursor. Nothing announces a new broadcast here, so any method that depends on
// the order must call TakeBroadcasts first.
class CRecordingPeer : public IRoomParticipant
{
public:
    CRecordingPeer(uint64_t nId, CBroadcastLog& log)
        : m_nId(nId)
        , m_log(log)
    {}
    // The cursor leaves the log here, so the log must outlive the peer.
    ~CRecordingPeer() override { m_broadcasts.Leave(m_log); }

    uint64_t GetId() const override { return m_nId; }
    void Deliver(const CSharedLine& line) override
    {
        // Broadcasts still waiting were logged before this line, so they are appended first.
        // Otherwise an ERROR could stand ahead of a JOIN that came before it.
        TakeBroadcasts();
        m_strHeard.append(line.View());
    }
    void SetAudience(uint8_t nAudience) override
    {
        // Lines logged so far are taken under the old audience, so the change counts only for what
        // follows.
        TakeBroadcasts();
        m_broadcasts.SetAudience(m_log, nAudience);
    }
    // Holds are counted, so input stays held until each one has been released.
    void HoldInput() override { ++m_nHolds; }
    void ReleaseInput() override
    {
        // Catches a release without a hold; QVERIFY returns from the function on failure, so the
        // count cannot go below zero.
        QVERIFY(m_nHolds > 0);
        --m_nHolds;
    }
    bool IsInputHeld() const override { return m_nHolds > 0; }
    bool IsEnding() const override { return false; }
    int CountLoggedError() override { return ++m_nErrors; }

    // Takes waiting broadcasts first, which is why it is not const. The reference is to the live
    // string, so a caller that wants a snapshot must copy it.
    const std::string& Heard()
    {
        TakeBroadcasts();
        return m_strHeard;
    }

private:
    void TakeBroadcasts()
    {
        m_broadcasts.Take(m_log, [this](CSharedLine&& line) { m_strHeard.append(line.View()); });
    }

    uint64_t m_nId;
    // Borrowed from the room under test, not owned.
    CBroadcastLog& m_log;
    CBroadcastCursor m_broadcasts;
    std::string m_strHeard;
    int m_nHolds = 0;
    int m_nErrors = 0;
};

// Lines as the wire carries them, each ended by CR LF.
std::string Wire(const QStringList& lines)
{
    std::string str;
    for (const QString& line : lines)
        str += line.toStdString() + "\r\n";
    return str;
}
}  // namespace

class TestChatRoom : public QObject
{
    Q_OBJECT

private slots:
    void rules_data();
    void rules();
};

// Three peers A, B and C come in that order, each welcomed. A step is the
// peer's letter and the line it sends; "<gone>" ends the peer's connection
// and "<too long>" is a line past the length bound. The columns give what
// each peer heard after its WELCOME.
void TestChatRoom::rules_data()
{
    // The column names must match the QFETCH names in rules(), which looks them up by name.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("heardA");
    QTest::addColumn<QStringList>("heardB");
    QTest::addColumn<QStringList>("heardC");

    const QStringList ann = {"JOIN ann has joined"};
    const QStringList annBob = {"JOIN ann has joined", "JOIN bob has joined"};

    QTest::newRow("a join is told to every peer, joined or not") << QStringList{"A JOIN ann"} << ann << ann << ann;
    // The doubled and trailing spaces show that the text passes unchanged. C has not joined and
    // hears both joins but not the SAY.
    QTest::newRow("a SAY reaches the joined peers only")
        << QStringList{"A JOIN ann", "B JOIN bob", "A SAY hello  all "} << annBob + QStringList{"SAY ann hello  all "}
        << annBob + QStringList{"SAY ann hello  all "} << annBob;
    // Only the peer that was refused hears ERROR 1; the others hear nothing of the attempt.
    QTest::newRow("a nick is taken whatever its ASCII letter case")
        << QStringList{"A JOIN ann", "B JOIN ANN", "C JOIN Ann"} << ann << ann + QStringList{"ERROR 1"}
        << ann + QStringList{"ERROR 1"};
    QTest::newRow("LIST names the joined in the order they joined")
        << QStringList{"A JOIN zed", "B JOIN amy", "C LIST"}
        << QStringList{"JOIN zed has joined", "JOIN amy has joined"}
        << QStringList{"JOIN zed has joined", "JOIN amy has joined"}
        << QStringList{"JOIN zed has joined", "JOIN amy has joined", "LIST zed amy"};
    // After amy has joined, zed becomes abe and is still listed first, so the list is "abe amy".
    QTest::newRow("a rename keeps its place in the join order")
        << QStringList{"A JOIN zed", "B JOIN amy", "A NICK abe", "C LIST"}
        << QStringList{"JOIN zed has joined", "JOIN amy has joined", "NICK zed abe"}
        << QStringList{"JOIN zed has joined", "JOIN amy has joined", "NICK zed abe"}
        << QStringList{"JOIN zed has joined", "JOIN amy has joined", "NICK zed abe", "LIST abe amy"};
    // The second JOIN is told to all as "NICK ann amy", and LIST then shows one name, not two.
    QTest::newRow("joining again only renames")
        << QStringList{"A JOIN ann", "A JOIN amy", "B LIST"} << ann + QStringList{"NICK ann amy"}
        << ann + QStringList{"NICK ann amy", "LIST amy"} << ann + QStringList{"NICK ann amy"};
    QTest::newRow("a rename to a nick in use is refused")
        << QStringList{"A JOIN ann", "B JOIN bob", "B NICK ANN", "B NICK ann"} << annBob
        << annBob + QStringList{"ERROR 1", "ERROR 1"} << annBob;
    QTest::newRow("an empty list while nobody has joined")
        << QStringList{"A LIST"} << QStringList{"LIST"} << QStringList{} << QStringList{};
    // BOB finds bob, so the target is matched without regard to letter case. The sender gets no
    // echo, and the two spaces in the text survive.
    QTest::newRow("a whisper reaches its target alone")
        << QStringList{"A JOIN ann", "B JOIN bob", "C JOIN cy", "A WHISPER BOB psst  now"}
        << annBob + QStringList{"JOIN cy has joined"}
        << annBob + QStringList{"JOIN cy has joined", "WHISPER ann psst  now"}
        << annBob + QStringList{"JOIN cy has joined"};
    // Without a target the nick in the answer is empty, which leaves "ERROR 3 " with its trailing
    // space.
    QTest::newRow("a whisper to nobody names the nick not found")
        << QStringList{"A JOIN ann", "A WHISPER zoe hi", "A WHISPER"} << ann + QStringList{"ERROR 3 zoe", "ERROR 3 "}
        << ann << ann;
    QTest::newRow("commands that need a join first")
        << QStringList{"A SAY hi", "A NICK ann", "A WHISPER bob hi", "A BYE"}
        << QStringList{"ERROR 2", "ERROR 2", "ERROR 2", "ERROR 2"} << QStringList{} << QStringList{};
    // SAYHI shows that a keyword must stand alone as a word. The refused nicks are missing, empty,
    // split by a space, eleven letters long or hold a tab; each gives ERROR 0, as an unknown
    // command does.
    QTest::newRow("unknown commands and nicks that break the rule")
        << QStringList{"A HELLO",    "A SAYHI",    "A JOIN", "A JOIN ", "A JOIN a b", "A JOIN abcdefghijk",
                       "A JOIN ann", "A NICK a\tb"}
        << QStringList{"ERROR 0", "ERROR 0", "ERROR 0", "ERROR 0", "ERROR 0", "ERROR 0", "JOIN ann has joined",
                       "ERROR 0"}
        << ann << ann;
    QTest::newRow("keywords in any letter case")
        << QStringList{"A join ann", "A sAy hi"} << ann + QStringList{"SAY ann hi"} << ann << ann;
    // After BYE the peer is still connected: it hears ERROR 2 for its SAY, and its next JOIN is
    // told as a new one.
    QTest::newRow("BYE is told to all, and the peer may join again")
        << QStringList{"A JOIN ann", "B JOIN bob", "A BYE", "A SAY hi", "B LIST", "A JOIN ann"}
        << annBob + QStringList{"BYE ann", "ERROR 2", "JOIN ann has joined"}
        << annBob + QStringList{"BYE ann", "LIST bob", "JOIN ann has joined"}
        << annBob + QStringList{"BYE ann", "JOIN ann has joined"};
    // The leaver does not hear its own DISCONNECT, so column A ends with the join. That B can then
    // take ann shows the nick is free.
    QTest::newRow("a joined peer that goes is told as a disconnect and frees its nick")
        << QStringList{"A JOIN ann", "A <gone>", "B JOIN ann"} << ann
        << ann + QStringList{"DISCONNECT ann", "JOIN ann has joined"}
        << ann + QStringList{"DISCONNECT ann", "JOIN ann has joined"};
    QTest::newRow("a peer that goes before joining is not told")
        << QStringList{"A <gone>", "B JOIN bob"} << QStringList{} << QStringList{"JOIN bob has joined"}
        << QStringList{"JOIN bob has joined"};
    // The step "A " has nothing after the letter and its space, so the line sent is empty. A line
    // that is too long costs an ERROR 0 but not the connection, as the JOIN after it shows.
    QTest::newRow("an empty line is ignored, a line past the bound is an error")
        << QStringList{"A ", "A <too long>", "A JOIN ann", "A <too long>"}
        << QStringList{"ERROR 0", "JOIN ann has joined", "ERROR 0"} << ann << ann;
}

void TestChatRoom::rules()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, heardA);
    QFETCH(QStringList, heardB);
    QFETCH(QStringList, heardC);

    // The order of these declarations matters: locals are destroyed in reverse, so the peers go
    // before the room whose log they read, and the room before the backend and log it points to.
    CLocalBackend backend;
    CServerLog log(-1);
    CChatRoom room(&backend, &log);
    std::map<QChar, std::unique_ptr<CRecordingPeer>> peers;
    uint64_t nId = 1;
    for (const QChar c : {QChar('A'), QChar('B'), QChar('C')})
    {
        // The peers get ids 1, 2 and 3, and each attaches to the room's own broadcast log before
        // it is added.
        peers[c] = std::make_unique<CRecordingPeer>(nId++, room.GetBroadcasts());
        room.AddParticipant(peers[c].get());
    }
    // What a peer heard up to when its connection ended.
    std::map<QChar, std::string> gone;

    for (const QString& step : steps)
    {
        // "A JOIN ann" splits into peer A and the line "JOIN ann"; the character between them is
        // skipped.
        CRecordingPeer* pPeer = peers.at(step.at(0)).get();
        const QString line = step.mid(2);
        if (line == "<gone>")
        {
            // The peer is removed from the room but stays in the map, so its object lives on and
            // the last check can ask it again. The assignment copies what it has heard so far.
            room.RemoveParticipant(pPeer);
            gone[step.at(0)] = pPeer->Heard();
        }
        else if (line == "<too long>")
        {
            room.HandleTooLong(pPeer);
        }
        else
        {
            room.HandleLine(pPeer, line.toStdString());
        }
        // Alone, every answer comes at once: nobody's input stays held.
        for (const auto& [c, p] : peers)
            QVERIFY2(!p->IsInputHeld(), qPrintable(step));
    }

    const std::map<QChar, QStringList> expected = {{'A', heardA}, {'B', heardB}, {'C', heardC}};
    for (const auto& [c, lines] : expected)
    {
        // The whole stream is compared as one string, so a missing, extra or misplaced line fails
        // the row. A peer that has gone is judged by its snapshot.
        const std::string strHeard = gone.count(c) ? gone[c] : peers.at(c)->Heard();
        QCOMPARE(QString::fromStdString(strHeard), QString::fromStdString(Wire(QStringList{"WELCOME"} + lines)));
    }
    // Asks each departed peer again at the end: anything beyond its snapshot would mean the room
    // still reached it after its removal.
    for (const auto& [c, strHeard] : gone)
        QCOMPARE(QString::fromStdString(peers.at(c)->Heard()), QString::fromStdString(strHeard));
}

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(TestChatRoom)
#include "tst_ChatRoom.moc"
