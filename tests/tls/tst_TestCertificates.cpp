// The test certificates are what the TLS tests build on: each must be exactly the
// case it stands for, as openssl itself judges it.
#include "tests/tls/TestCertificates.h"

#include <QProcess>
#include <QTest>

using EKind = CTestCertificates::EKind;
// Lets a QVariant hold an EKind, which the data columns and QFETCH need. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(EKind)

class TestCertificates : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this once before the other slots, and each slot whose name ends in _data before
    // the test it feeds.
    void initTestCase();
    void verdictOfEachCertificate_data();
    void verdictOfEachCertificate();
    void keyBelongsToItsCertificate_data();
    void keyBelongsToItsCertificate();
    void chainFileStartsWithTheLeaf();
    void renewedCertificateDiffers();
    void folderGoesWithTheObject();

private:
    // Runs openssl; its standard output, or a null array when it failed.
    static QByteArray OpenSsl(const QStringList& listArgs, QByteArray* pbaError = nullptr);

    // One set for all tests, because making it starts many processes. The tests only read it;
    // folderGoesWithTheObject() makes a set of its own.
    CTestCertificates m_certs;
};

// Null means failure, empty means success without output, so callers must tell the two apart with
// isNull(). With pbaError given, standard output is drained into the report, and a successful run
// then returns an empty array.
QByteArray TestCertificates::OpenSsl(const QStringList& listArgs, QByteArray* pbaError)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), listArgs);
    // Also false when openssl could not be started. *pbaError is then left as the caller had it.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    // Filled before the exit code is looked at, so that a refused certificate still gives its
    // reason.
    if (pbaError)
        *pbaError = process.readAllStandardError() + process.readAllStandardOutput();
    if (process.exitCode() != 0)
        return {};
    const QByteArray baOut = process.readAllStandardOutput();
    // Reading an empty channel can give a null array, which callers would take for a failure.
    return baOut.isNull() ? QByteArray("") : baOut;
}

void TestCertificates::initTestCase()
{
    // When this fails, Qt Test runs none of the other tests, so they may count on the files being
    // there.
    QVERIFY2(m_certs.Create(), qPrintable(m_certs.GetErrorString()));
}

void TestCertificates::verdictOfEachCertificate_data()
{
    QTest::addColumn<EKind>("eKind");
    QTest::addColumn<QString>("strCheck");
    QTest::addColumn<QString>("strPeer");
    // Empty: verification succeeds; otherwise a word of openssl's reason.
    QTest::addColumn<QByteArray>("baFailure");

    // The option is part of the row, so one test body checks host names and addresses alike.
    const QString host = QStringLiteral("-verify_hostname");
    const QString ip = QStringLiteral("-verify_ip");
    QTest::newRow("server by name") << EKind::Server << host << "localhost" << QByteArray();
    QTest::newRow("server by IPv4") << EKind::Server << ip << "127.0.0.1" << QByteArray();
    QTest::newRow("server by IPv6") << EKind::Server << ip << "::1" << QByteArray();
    QTest::newRow("renewed by name") << EKind::ServerRenewed << host << "localhost" << QByteArray();
    QTest::newRow("renewed by IPv6") << EKind::ServerRenewed << ip << "::1" << QByteArray();
    // The words looked for are openssl's own message texts, so these rows depend on the wording of
    // the installed openssl.
    QTest::newRow("server, other host") << EKind::Server << host << "example.org" << QByteArray("mismatch");
    QTest::newRow("self-signed") << EKind::SelfSigned << host << "localhost" << QByteArray("self-signed");
    // The name is right and the issuer known, which leaves the dates as the reason to refuse.
    QTest::newRow("expired") << EKind::Expired << host << "localhost" << QByteArray("expired");
    QTest::newRow("other name as localhost") << EKind::OtherName << host << "localhost" << QByteArray("mismatch");
    // Shows that the certificate is good in itself, so the row above fails for its name alone.
    QTest::newRow("other name as itself") << EKind::OtherName << host << "other.example" << QByteArray();
}

void TestCertificates::verdictOfEachCertificate()
{
    QFETCH(EKind, eKind);
    QFETCH(QString, strCheck);
    QFETCH(QString, strPeer);
    QFETCH(QByteArray, baFailure);

    QByteArray baReport;
    // "verify" ends with a code other than 0 when it refuses the certificate, which OpenSsl()
    // turns into a null array.
    const QByteArray baOut = OpenSsl({QStringLiteral("verify"), QStringLiteral("-CAfile"), m_certs.AuthorityFile(),
                                      strCheck, strPeer, m_certs.CertificateFile(eKind)},
                                     &baReport);
    // baOut is empty even on success, since the report took the output; only isNull() tells the
    // verdict.
    if (baFailure.isEmpty())
        QVERIFY2(!baOut.isNull(), baReport.constData());
    else
    {
        QVERIFY2(baOut.isNull(), baReport.constData());
        // The reason is checked as well, so that a missing file or a wrong option cannot pass for
        // the refusal expected here.
        QVERIFY2(baReport.contains(baFailure), baReport.constData());
    }
}

void TestCertificates::keyBelongsToItsCertificate_data()
{
    QTest::addColumn<EKind>("eKind");
    QTest::newRow("server") << EKind::Server;
    QTest::newRow("renewed") << EKind::ServerRenewed;
    QTest::newRow("self-signed") << EKind::SelfSigned;
    QTest::newRow("expired") << EKind::Expired;
    QTest::newRow("other name") << EKind::OtherName;
}

void TestCertificates::keyBelongsToItsCertificate()
{
    QFETCH(EKind, eKind);
    // Both commands print the public key in the same PEM form, so equal keys give equal bytes.
    const QByteArray baFromCert = OpenSsl({QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-pubkey"),
                                           QStringLiteral("-in"), m_certs.CertificateFile(eKind)});
    const QByteArray baFromKey =
        OpenSsl({QStringLiteral("pkey"), QStringLiteral("-pubout"), QStringLiteral("-in"), m_certs.KeyFile(eKind)});
    // Two failed runs would both give null and compare equal, so that case is ruled out first.
    QVERIFY(!baFromCert.isEmpty());
    QCOMPARE(baFromKey, baFromCert);
    const QByteArray baSubject = OpenSsl({QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-subject"),
                                          QStringLiteral("-in"), m_certs.CertificateFile(eKind)});
    // Expects the subject line as openssl prints it with blanks around the equals sign, for
    // example "CN = localhost".
    QVERIFY2(baSubject.contains("CN = " + CTestCertificates::CommonName(eKind).toLatin1()), baSubject.constData());
}

void TestCertificates::chainFileStartsWithTheLeaf()
{
    // openssl verify takes the first certificate of the file and builds the rest
    // from the untrusted ones given; the chain file alone must then be enough.
    QByteArray baReport;
    // The same chain file is given twice: as the certificate to check, of which the first block is
    // used, and as the source of untrusted issuers.
    const QByteArray baOut =
        OpenSsl({QStringLiteral("verify"), QStringLiteral("-CAfile"), m_certs.AuthorityFile(),
                 QStringLiteral("-untrusted"), m_certs.ChainFile(EKind::Server), QStringLiteral("-verify_hostname"),
                 QStringLiteral("localhost"), m_certs.ChainFile(EKind::Server)},
                &baReport);
    QVERIFY2(!baOut.isNull(), baReport.constData());
    QFile chain(m_certs.ChainFile(EKind::Server));
    QFile leaf(m_certs.CertificateFile(EKind::Server));
    QVERIFY(chain.open(QIODevice::ReadOnly) && leaf.open(QIODevice::ReadOnly));
    const QByteArray baChain = chain.readAll();
    QVERIFY(baChain.startsWith(leaf.readAll()));
    // One block for the leaf and one for the authority; the END lines do not match the text
    // counted.
    QCOMPARE(baChain.count("BEGIN CERTIFICATE"), 2);
}

void TestCertificates::renewedCertificateDiffers()
{
    // The fingerprint is a hash over the whole certificate, so another key, serial or subject is
    // enough to change it.
    const auto fingerprint = [this](EKind eKind) {
        return OpenSsl({QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                        QStringLiteral("-sha256"), QStringLiteral("-in"), m_certs.CertificateFile(eKind)});
    };
    const QByteArray baServer = fingerprint(EKind::Server);
    // A failed run gives null, which would differ from the second fingerprint and let the next
    // check pass for nothing.
    QVERIFY(!baServer.isEmpty());
    QVERIFY(baServer != fingerprint(EKind::ServerRenewed));
}

void TestCertificates::folderGoesWithTheObject()
{
    // Declared outside the inner block, so the path outlives the object whose end is tested.
    QString strDir;
    {
        CTestCertificates certs;
        QVERIFY2(certs.Create(), qPrintable(certs.GetErrorString()));
        strDir = certs.GetDirectory();
        QVERIFY(QFile::exists(certs.KeyFile(EKind::Server)));
        // Keys are for this user alone.
        QCOMPARE(QFile::permissions(certs.KeyFile(EKind::Server)) & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
    }
    // certs is gone here, and the folder must have gone with it, keys included.
    QVERIFY(!QFile::exists(strDir));
}

// Sets up a QCoreApplication only, so the test runs without a display.
QTEST_GUILESS_MAIN(TestCertificates)
#include "tst_TestCertificates.moc"
