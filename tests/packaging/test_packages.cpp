// Tests of the two Debian packages as built: what they hold, what Debian's own tools
// say of them, and that what they install runs: the programs, their manuals and the
// service's command line.
//
// The packages are made by the ctest fixture that runs CPack before this program.

#include "tests/server/LineClient.h"
#include "tests/server/ServerProcess.h"
#include "tests/tls/TestCertificates.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <map>
#include <memory>
#include <unistd.h>

namespace {

// What a finished child process left behind. The default of -1 is no valid exit code, so a check
// for 0 fails for a program that crashed, hung or never started.
struct Run
{
    int nExitCode = -1;
    QByteArray baOut;
    QByteArray baErr;
};

// Runs a program to its end and collects its output, blocking for up to 240 seconds. The
// environment given replaces the inherited one as a whole, so callers start from
// systemEnvironment() and change that copy.
Run RunProgram(const QString& strProgram, const QStringList& args,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(strProgram, args);
    Run run;
    // waitForFinished() is also false when the program could not be started, so a tool that is not
    // installed ends here too, with the text "did not finish".
    if (!process.waitForFinished(240000))
    {
        // The killed child is waited for, so that it is gone before the QProcess is destroyed.
        // What it had written so far is not passed on.
        process.kill();
        process.waitForFinished();
        run.baErr = "did not finish";
        return run;
    }
    // exitCode() means nothing after a crash, so an end by signal is reported as -1, the same as a
    // timeout.
    run.nExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.baOut = process.readAllStandardOutput();
    run.baErr = process.readAllStandardError();
    return run;
}

// Builds the failure text for a check on a Run: what was run, its exit code, then both output
// streams.
QString Describe(const QString& strWhat, const Run& run)
{
    // The outputs go in with one two-argument arg() as the last step. That call replaces %3 and %4
    // together, so a "%1" or "%4" inside a program's output stays as it is.
    return QStringLiteral("%1: exit %2\n%3%4")
        .arg(strWhat)
        .arg(run.nExitCode)
        .arg(QString::fromUtf8(run.baOut), QString::fromUtf8(run.baErr));
}

// A file that cannot be opened gives an empty array, just as an empty file does, so a test notices
// it only by what it then looks for in the contents.
QByteArray ReadFile(const QString& strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Blanks of every kind become one blank, so that texts wrapped differently compare.
QString Flatten(const QString& str)
{
    // simplified() also drops blanks at both ends, so a text flattened alone is still found inside
    // a longer flattened one.
    return str.simplified();
}

// The options a Qt-style --help lists: each "  -x, --xyz <ARG>  description" with
// its continuation lines, as (flags, description).
QList<QPair<QString, QString>> HelpOptions(const QString& strHelp)
{
    QList<QPair<QString, QString>> options;
    bool bInOptions = false;
    // The lazy group ends at the first run of two or more blanks, so the single blanks within the
    // flags do not split them: "  -h, --help  Shows this" gives "-h, --help" and "Shows this".
    // Flags alone on their line match with an empty description.
    static const QRegularExpression reOption(QStringLiteral("^  (-\\S.*?)(?:  +(\\S.*))?$"));
    // An option line has its dash right after two blanks, while this needs at least four, so no
    // line can match both expressions.
    static const QRegularExpression reMore(QStringLiteral("^ {4,}(\\S.*)$"));
    for (const QString& strLine : strHelp.split(QLatin1Char('\n')))
    {
        if (strLine == QLatin1String("Options:"))
        {
            bInOptions = true;
            continue;
        }
        if (!bInOptions)
            continue;
        // A blank line closes the list, which keeps text after the options, such as a section on
        // arguments, out of the result.
        if (strLine.trimmed().isEmpty())
        {
            bInOptions = false;
            continue;
        }
        const QRegularExpressionMatch option = reOption.match(strLine);
        const QRegularExpressionMatch more = reMore.match(strLine);
        if (option.hasMatch())
            options.append({option.captured(1).trimmed(), option.captured(2)});
        else if (more.hasMatch() && !options.isEmpty())
            options.last().second += QLatin1Char(' ') + more.captured(1);
    }
    return options;
}

// The option headings of a rendered manual's OPTIONS section.
QStringList ManOptionHeadings(const QString& strManText)
{
    QStringList headings;
    bool bInOptions = false;
    // Seven blanks are the indent man gives the body of a section. The text that describes an
    // option lies deeper, so a description that begins with a dash is not taken for a heading.
    static const QRegularExpression reHeading(QStringLiteral("^ {7}(-\\S.*)$"));
    for (const QString& strLine : strManText.split(QLatin1Char('\n')))
    {
        // A line that starts without a blank is a section heading. It switches the collecting on
        // for OPTIONS and off for any other section.
        if (!strLine.isEmpty() && !strLine.front().isSpace())
        {
            bInOptions = strLine == QLatin1String("OPTIONS");
            continue;
        }
        const QRegularExpressionMatch heading = reHeading.match(strLine);
        if (bInOptions && heading.hasMatch())
            headings << heading.captured(1).trimmed();
    }
    return headings;
}

// KEY=VALUE lines as systemd reads an environment file: comments and blank lines
// skipped, surrounding quotes removed.
void ReadEnvironmentFile(const QByteArray& baText, std::map<QString, QString>& vars)
{
    // Adds to vars and replaces names already there, so a caller sets the order of precedence by
    // the order in which it fills the map.
    for (const QByteArray& baLine : baText.split('\n'))
    {
        const QString strLine = QString::fromUtf8(baLine).trimmed();
        if (strLine.isEmpty() || strLine.startsWith(QLatin1Char('#')) || strLine.startsWith(QLatin1Char(';')))
            continue;
        const qsizetype nEq = strLine.indexOf(QLatin1Char('='));
        // Skips a line without "=" (-1) and one that begins with it (0), which has no name.
        if (nEq <= 0)
            continue;
        QString strValue = strLine.mid(nEq + 1).trimmed();
        // The size is checked so that a value of one lone quote is not taken as both the opening
        // and the closing one. Only double quotes are removed.
        if (strValue.size() >= 2 && strValue.front() == QLatin1Char('"') && strValue.back() == QLatin1Char('"'))
            strValue = strValue.mid(1, strValue.size() - 2);
        vars[strLine.left(nEq).trimmed()] = strValue;
    }
}

}  // namespace

// The tests share the two maps at the end of the class. initTestCase() fills them before any other
// test runs, and if it fails Qt Test runs none of the others. The rest only read the maps, so a
// single test can be run by name. A slot named with _data supplies the rows for the slot of the
// same name without it.
class TestPackages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void filesAndModes_data();
    void filesAndModes();
    void controlFields_data();
    void controlFields();
    void installedDesktopEntryAndMetainfoValidate();
    void metainfoNamesThisReleaseAndTheRepositorysScreenshot();
    void iconsHaveTheirSizes_data();
    void iconsHaveTheirSizes();
    void lintianReportsNoErrors_data();
    void lintianReportsNoErrors();
    void unpackedProgramsAnswerHelpAndVersion_data();
    void unpackedProgramsAnswerHelpAndVersion();
    void unpackedClientStartsOnTheOffscreenPlatform();
    void manPagesSayWhatHelpSays_data();
    void manPagesSayWhatHelpSays();
    void serviceUnitPassesSystemdAnalyzeVerify();
    void reinstalledServiceIsNotMasked_data();
    void reinstalledServiceIsNotMasked();
    void serviceCommandLineServesAndSigtermSaysDown();
    void serviceServesTlsFromItsCredentialsAndReloads();

private:
    // The command lines systemd makes of the unit's ExecStart= (and
    // ExecReload=) with the settings file as shipped, then vOverrides: ${NAME}
    // anywhere in a word is replaced, a word $NAME is split.
    QStringList ServiceCommand(const std::map<QString, QString>& vOverrides, QStringList* pReload = nullptr,
                               int* pnStopTimeout = nullptr) const;
    // The path of the built .deb file, for tools that read the archive itself. An unknown package
    // gives an empty string.
    QString Deb(const QString& strPackage) const { return m_debs.value(strPackage); }
    // The package must be one that initTestCase() unpacked: for any other name value() gives a
    // null pointer, which is dereferenced here.
    QString Root(const QString& strPackage) const { return m_roots.value(strPackage)->path(); }
    // Where a program was unpacked: drovikctl comes with the server.
    QString RootOf(const QString& strProgram) const
    {
        // Any other program has the name of its own package, so the name itself serves as the key.
        return Root(strProgram == QLatin1String("drovikctl") ? QStringLiteral("drovik-server") : strProgram);
    }
    QString Unit() const
    {
        return Root(QStringLiteral("drovik-server")) + QStringLiteral("/lib/systemd/system/drovik-server.service");
    }

    // Package name to the path of its .deb file.
    QMap<QString, QString> m_debs;
    // Package name to the directory it was unpacked into. QTemporaryDir cannot be copied, as a
    // QMap value must be, hence the shared pointer. The directories are deleted when the test
    // object goes.
    QMap<QString, std::shared_ptr<QTemporaryDir>> m_roots;
};

// Finds both packages and unpacks each into a temporary directory of its own, so the tests can run
// the programs without installing anything.
void TestPackages::initTestCase()
{
    const QString strVersion = QStringLiteral(DROVIK_VERSION);
    for (const QString& strPackage : {QStringLiteral("drovik"), QStringLiteral("drovik-server")})
    {
        const QDir dir(QStringLiteral(DROVIK_PACKAGE_DIR));
        // The architecture is left open. The underscore right after the name keeps "drovik" from
        // also matching the files of drovik-server.
        const QStringList found =
            dir.entryList({strPackage + QLatin1Char('_') + strVersion + QStringLiteral("_*.deb")}, QDir::Files);
        // Exactly one: with none there is nothing to test, and with two, say of two architectures
        // in one build directory, it would be unclear which one is meant.
        QVERIFY2(
            found.size() == 1,
            qPrintable(QStringLiteral("one %1 package in %2, found: %3").arg(strPackage, dir.path(), found.join(' '))));
        m_debs[strPackage] = dir.filePath(found.first());
        auto pRoot = std::make_shared<QTemporaryDir>();
        QVERIFY(pRoot->isValid());
        // "-x" extracts only the files. It runs no maintainer scripts, touches no package database
        // and needs no root.
        const Run run =
            RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), m_debs[strPackage], pRoot->path()});
        QVERIFY2(run.nExitCode == 0, qPrintable(Describe(QStringLiteral("dpkg-deb -x"), run)));
        m_roots[strPackage] = pRoot;
    }
}

// The lists are complete, not samples: filesAndModes() compares them whole, so a file added to a
// package must be added here too.
void TestPackages::filesAndModes_data()
{
    QTest::addColumn<QString>("package");
    QTest::addColumn<QStringList>("files");  // path and mode, "./usr/bin/drovik -rwxr-xr-x"

    // Both begin with the blank that separates path and mode in an entry.
    const QString strFile = QStringLiteral(" -rw-r--r--"), strProgram = QStringLiteral(" -rwxr-xr-x");
    QStringList client{
        "./usr/bin/drovik" + strProgram,
        "./usr/share/applications/drovik.desktop" + strFile,
        "./usr/share/doc/drovik/changelog.gz" + strFile,
        "./usr/share/doc/drovik/copyright" + strFile,
        "./usr/share/icons/hicolor/scalable/apps/drovik.svg" + strFile,
        "./usr/share/man/man1/drovik.1.gz" + strFile,
        "./usr/share/metainfo/org.example.Drovik.metainfo.xml" + strFile,
    };
    // The same four sizes as in iconsHaveTheirSizes_data(); a new size belongs in both.
    for (const char* size : {"16x16", "32x32", "48x48", "128x128"})
        client << QStringLiteral("./usr/share/icons/hicolor/%1/apps/drovik.png").arg(size) + strFile;
    QTest::newRow("drovik") << "drovik" << client;
    QTest::newRow("drovik-server") << "drovik-server"
                                   << QStringList{
                                          "./etc/default/drovik-server" + strFile,
                                          "./lib/systemd/system/drovik-server.service" + strFile,
                                          "./usr/bin/drovik-server" + strProgram,
                                          "./usr/bin/drovikctl" + strProgram,
                                          "./usr/share/doc/drovik-server/changelog.gz" + strFile,
                                          "./usr/share/doc/drovik-server/copyright" + strFile,
                                          "./usr/share/man/man8/drovik-server.8.gz" + strFile,
                                          "./usr/share/man/man8/drovikctl.8.gz" + strFile,
                                      };
}

void TestPackages::filesAndModes()
{
    QFETCH(QString, package);
    QFETCH(QStringList, files);

    // Owner and mode are read from the archive's listing and not from the unpacked tree, where the
    // files belong to whoever runs the test.
    const Run run = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), Deb(package)});
    QVERIFY2(run.nExitCode == 0, qPrintable(Describe(QStringLiteral("dpkg-deb --contents"), run)));
    QStringList gotFiles;
    for (const QString& strLine : QString::fromUtf8(run.baOut).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    {
        // mode owner/group size date time path
        const QStringList fields = strLine.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Six fields also rule out symbolic links, listed as "path -> target" with eight fields,
        // and paths with blanks in them.
        QVERIFY2(fields.size() == 6, qPrintable(strLine));
        QCOMPARE(fields[1], QStringLiteral("root/root"));
        // Directories are checked for their mode but not collected, so the expected lists need not
        // name them.
        if (fields[0].startsWith(QLatin1Char('d')))
            QVERIFY2(fields[0] == QLatin1String("drwxr-xr-x"), qPrintable(strLine));
        else
            gotFiles << fields[5] + QLatin1Char(' ') + fields[0];
    }
    // The order in the archive does not matter, so both sides are sorted before they are compared.
    gotFiles.sort();
    files.sort();
    QCOMPARE(gotFiles, files);
}

void TestPackages::controlFields_data()
{
    QTest::addColumn<QString>("package");
    QTest::addColumn<QStringList>("needs");     // libraries the dependencies must name
    QTest::addColumn<QStringList>("needsNot");  // and must not
    // The text of the conffiles list exactly as dpkg-deb prints it, with its final newline. Empty
    // for a package that has none.
    QTest::addColumn<QString>("conffiles");

    // The order in "needs" matters at its end: controlFields() expects a minimum version on the
    // last library named.
    QTest::newRow("drovik") << "drovik"
                            << QStringList{"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6"}
                            << QStringList() << QString();
    // The server is plain C++ on libevent and hiredis, without Qt; a
    // hand-written common list would drag the whole desktop onto a server.
    QTest::newRow("drovik-server") << "drovik-server"
                                   << QStringList{"libc6", "libstdc++6", "libevent-core-2.1-7", "libhiredis0.14"}
                                   << QStringList{"libqt6core6", "libqt6network6", "libqt6gui6", "libqt6widgets6"}
                                   << "/etc/default/drovik-server\n";
}

void TestPackages::controlFields()
{
    QFETCH(QString, package);
    QFETCH(QStringList, needs);
    QFETCH(QStringList, needsNot);
    QFETCH(QString, conffiles);

    // Asks dpkg-deb for one field of the package. "(failed)" stands for an error, so that a
    // comparison shows it in place of an empty value.
    const auto field = [&](const char* name) {
        const Run run = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), Deb(package), name});
        return run.nExitCode == 0 ? QString::fromUtf8(run.baOut).trimmed() : QStringLiteral("(failed)");
    };
    QCOMPARE(field("Package"), package);
    QCOMPARE(field("Version"), QStringLiteral(DROVIK_VERSION));
    QCOMPARE(field("Section"), QStringLiteral("net"));
    QVERIFY(!field("Maintainer").isEmpty());
    // The first line of the field is the synopsis, so two newlines mean at least two lines of
    // longer description below it.
    QVERIFY2(field("Description").count(QLatin1Char('\n')) >= 2, qPrintable(field("Description")));

    QStringList depends;
    // Keeps the name without its version: "libc6 (>= 2.34)" becomes "libc6". The checks below then
    // compare whole names, so a package whose name merely begins the same does not count.
    for (const QString& strDep : field("Depends").split(QLatin1Char(',')))
        depends << strDep.trimmed().section(QLatin1Char(' '), 0, 0);
    for (const QString& strLib : needs)
        QVERIFY2(depends.contains(strLib), qPrintable(strLib + QStringLiteral(" missing from ") + depends.join(' ')));
    for (const QString& strLib : needsNot)
        QVERIFY2(!depends.contains(strLib), qPrintable(strLib + QStringLiteral(" in ") + depends.join(' ')));
    // Versioned, as dpkg-shlibdeps writes them.
    QVERIFY2(field("Depends").contains(QStringLiteral("libc6 (>= ")), qPrintable(field("Depends")));
    // Looks for the last needed library with a version behind it, such as "libqt6widgets6 (>= ",
    // so the check on libc6 is not the only one.
    QVERIFY2(field("Depends").contains(needs.last() + QStringLiteral(" (>= ")), qPrintable(field("Depends")));

    // With a name after the package, --info prints that control file. The exit code is not
    // checked, because the row for the client expects no such list and therefore no output.
    const Run info = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("--info"), Deb(package), "conffiles"});
    QCOMPARE(QString::fromUtf8(info.baOut), conffiles);
}

void TestPackages::installedDesktopEntryAndMetainfoValidate()
{
    const QString strRoot = Root(QStringLiteral("drovik"));
    const QString strDesktop = strRoot + QStringLiteral("/usr/share/applications/drovik.desktop");
    Run run = RunProgram(QStringLiteral("desktop-file-validate"), {strDesktop});
    // The validator can print warnings and still exit with 0, so any output at all counts as a
    // failure.
    QVERIFY2(run.nExitCode == 0 && run.baOut.isEmpty() && run.baErr.isEmpty(),
             qPrintable(Describe(QStringLiteral("desktop-file-validate"), run)));

    // The metainfo file alone, then the tree as installed, where the launchable
    // desktop entry and the icon must be found.
    run = RunProgram(QStringLiteral("appstreamcli"),
                     {QStringLiteral("validate"), QStringLiteral("--no-net"), QStringLiteral("--pedantic"),
                      strRoot + QStringLiteral("/usr/share/metainfo/org.example.Drovik.metainfo.xml")});
    QVERIFY2(run.nExitCode == 0, qPrintable(Describe(QStringLiteral("appstreamcli validate"), run)));
    run = RunProgram(QStringLiteral("appstreamcli"),
                     {QStringLiteral("validate-tree"), QStringLiteral("--no-net"), strRoot});
    QVERIFY2(run.nExitCode == 0, qPrintable(Describe(QStringLiteral("appstreamcli validate-tree"), run)));

    // What the entry starts and shows is in the package.
    const QString strEntry = QString::fromUtf8(ReadFile(strDesktop));
    // The newlines on both sides make this a match of the whole line: "TryExec=drovik" or an Exec=
    // with further arguments would not pass.
    QVERIFY(strEntry.contains(QStringLiteral("\nExec=drovik\n")));
    QVERIFY(strEntry.contains(QStringLiteral("\nIcon=drovik\n")));
    QVERIFY(QFileInfo(strRoot + QStringLiteral("/usr/bin/drovik")).isExecutable());
}

// Reads the metainfo file as XML and collects the versions of its releases and the addresses of
// its images.
void TestPackages::metainfoNamesThisReleaseAndTheRepositorysScreenshot()
{
    QXmlStreamReader xml(ReadFile(Root(QStringLiteral("drovik")) +
                                  QStringLiteral("/usr/share/metainfo/org.example.Drovik.metainfo.xml")));
    QStringList releases, images;
    while (!xml.atEnd())
    {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        // Elements are taken by name at any depth, so their place in the document does not matter
        // here.
        if (xml.name() == QLatin1String("release"))
            releases << xml.attributes().value(QLatin1String("version")).toString();
        else if (xml.name() == QLatin1String("image"))
            images << xml.readElementText();
    }
    // atEnd() is also true after a parse error, so the loop may have stopped half way. This comes
    // before the lists are looked at, and it catches a missing file too, which reads as an empty
    // document.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // Compares the whole list, so exactly one release may be named, and it must be the version
    // being built.
    QCOMPARE(releases, QStringList{QStringLiteral(DROVIK_VERSION)});
    QCOMPARE(images.size(), 1);
    QVERIFY2(images.first().startsWith(QLatin1String("https://")) &&
                 images.first().endsWith(QLatin1String("/doc/screenshot.png")),
             qPrintable(images.first()));
    // The picture the address names is the one in the repository, and it shows the window.
    const QImage screenshot(QStringLiteral(DROVIK_SOURCE_DIR "/doc/screenshot.png"));
    // The picture is loaded from the source tree, so the test needs no network. A missing or
    // unreadable file gives a null image.
    QVERIFY(!screenshot.isNull());
    QVERIFY(screenshot.width() >= 640 && screenshot.height() >= 400);
}

void TestPackages::iconsHaveTheirSizes_data()
{
    QTest::addColumn<int>("size");
    for (int size : {16, 32, 48, 128})
        QTest::addRow("%dx%d", size, size) << size;
}

void TestPackages::iconsHaveTheirSizes()
{
    QFETCH(int, size);
    const QString strDir = Root(QStringLiteral("drovik")) + QStringLiteral("/usr/share/icons/hicolor/");
    // One arg() fills both places: 16 gives "16x16/apps/drovik.png".
    const QImage icon(strDir + QStringLiteral("%1x%1/apps/drovik.png").arg(size));
    // A file that cannot be loaded gives an image of size 0x0 and fails here, before any pixel is
    // read.
    QCOMPARE(icon.size(), QSize(size, size));
    // A white letter on dark blue: both are there at every size.
    QCOMPARE(icon.pixelColor(0, 0).blue() > icon.pixelColor(0, 0).red(), true);
    bool bWhite = false;
    // Both loops stop at the first light pixel. White has a grey value of 255, while even pure
    // blue only reaches 255 * 5 / 32 = 39, so 200 separates the letter from its ground.
    for (int y = 0; y < size && !bWhite; ++y)
        for (int x = 0; x < size && !bWhite; ++x)
            bWhite = qGray(icon.pixel(x, y)) > 200;
    QVERIFY(bWhite);

    QXmlStreamReader svg(ReadFile(strDir + QStringLiteral("scalable/apps/drovik.svg")));
    // Moves to the root element, whose attributes must be read before the reader goes on.
    svg.readNextStartElement();
    QCOMPARE(svg.name().toString(), QStringLiteral("svg"));
    QCOMPARE(svg.attributes().value(QLatin1String("viewBox")).toString(), QStringLiteral("0 0 128 128"));
    int nPaths = 0;
    while (!svg.atEnd())
        if (svg.readNext() == QXmlStreamReader::StartElement && svg.name() == QLatin1String("path"))
            ++nPaths;
    // A parse error ends the loop early, so it is ruled out before the count is trusted.
    QVERIFY2(!svg.hasError(), qPrintable(svg.errorString()));
    QCOMPARE(nPaths, 1);
}

void TestPackages::lintianReportsNoErrors_data()
{
    QTest::addColumn<QString>("package");
    QTest::newRow("drovik") << "drovik";
    QTest::newRow("drovik-server") << "drovik-server";
}

// Runs lintian on the archive itself, as it judges the control data along with the files.
void TestPackages::lintianReportsNoErrors()
{
    QFETCH(QString, package);
    const Run run =
        RunProgram(QStringLiteral("lintian"), {QStringLiteral("--fail-on"), QStringLiteral("error"), Deb(package)});
    // Warnings are shown, errors fail.
    qInfo().noquote() << "lintian" << package << ":\n" << run.baOut << run.baErr;
    QVERIFY2(run.nExitCode == 0, qPrintable(Describe(QStringLiteral("lintian"), run)));
    // A second look for error tags, apart from the exit code. A tag stands at the start of a line,
    // so the first line and the later ones need a pattern each.
    QVERIFY2(!run.baOut.startsWith("E: ") && !run.baOut.contains("\nE: "), run.baOut.constData());
}

// DROVIK_VERSION must be a string literal, since the rows join it to the program's name at compile
// time.
void TestPackages::unpackedProgramsAnswerHelpAndVersion_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("output");  // the first line of standard output

    QTest::newRow("drovik --version") << "drovik"
                                      << "--version"
                                      << "drovik " DROVIK_VERSION;
    QTest::newRow("drovik --help") << "drovik"
                                   << "--help"
                                   << "Usage: drovik [options]";
    QTest::newRow("drovik-server --version") << "drovik-server"
                                             << "--version"
                                             << "drovik-server " DROVIK_VERSION;
    // The "%1" is a place for the path, which is known only once the package is unpacked;
    // unpackedProgramsAnswerHelpAndVersion() fills it in.
    QTest::newRow("drovik-server --help") << "drovik-server"
                                          << "--help"
                                          << "Usage: %1 [options]";
    QTest::newRow("drovikctl --version") << "drovikctl"
                                         << "--version"
                                         << "drovikctl " DROVIK_VERSION;
    QTest::newRow("drovikctl --help") << "drovikctl"
                                      << "--help"
                                      << "Usage: drovikctl [--socket PATH] [--json] COMMAND [ARGUMENTS]";
}

void TestPackages::unpackedProgramsAnswerHelpAndVersion()
{
    QFETCH(QString, program);
    QFETCH(QString, option);
    QFETCH(QString, output);
    const QString strPath = RootOf(program) + QStringLiteral("/usr/bin/") + program;
    const Run run = RunProgram(strPath, {option});
    QVERIFY2(run.nExitCode == 0, qPrintable(Describe(program, run)));
    // arg() on a text without a place marker would print a warning, so the other rows are left
    // alone.
    if (output.contains(QLatin1String("%1")))
        output = output.arg(strPath);  // --help names the program as it was started
    // Only the first line is compared. The options below it are left to manPagesSayWhatHelpSays().
    QCOMPARE(QString::fromUtf8(run.baOut).section(QLatin1Char('\n'), 0, 0), output);
}

// Starts the unpacked client without a display and demands three things: that it gets as far as
// writing its profile, that it keeps running, and that it writes nothing to standard error from
// start to end.
void TestPackages::unpackedClientStartsOnTheOffscreenPlatform()
{
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // An empty configuration directory keeps the user's own profile out of the test and proves
    // that the file found later was made by this run.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    QTemporaryDir runtime;  // as a desktop session gives it, so that Qt has nothing to say
    QVERIFY(runtime.isValid());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess drovik;
    drovik.setProcessEnvironment(env);
    drovik.start(Root(QStringLiteral("drovik")) + QStringLiteral("/usr/bin/drovik"), QStringList());
    QVERIFY(drovik.waitForStarted());
    // The profile is made during start-up, just before the window is shown; the
    // program then runs until it is told to stop.
    const QString strProfile = config.path() + QStringLiteral("/Local AppWizard-Generated Applications/Drovik.conf");
    // Also ends when the program has died, so that a crash at start-up fails at once and not after
    // 60 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(strProfile) || drovik.state() == QProcess::NotRunning, 60000);
    // Here the timeout is the good case: the program is still running one and a half seconds after
    // its profile appeared.
    const bool bRunning = !drovik.waitForFinished(1500);
    // Read before the checks, so that a client that ended early is reported with its own words.
    QByteArray baErr = drovik.readAllStandardError();
    QVERIFY2(bRunning, baErr.constData());
    QVERIFY(QFileInfo::exists(strProfile));
    drovik.terminate();
    QVERIFY(drovik.waitForFinished(30000));
    // Messages written while closing count as well, hence the appending to what was read before.
    baErr += drovik.readAllStandardError();
    QVERIFY2(baErr.isEmpty(), baErr.constData());
}

void TestPackages::manPagesSayWhatHelpSays_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("name");  // the NAME line
    QTest::newRow("drovik(1)") << "drovik"
                               << "/usr/share/man/man1/drovik.1.gz"
                               << "drovik - desktop chat client";
    QTest::newRow("drovik-server(8)") << "drovik-server"
                                      << "/usr/share/man/man8/drovik-server.8.gz"
                                      << "drovik-server - chat server for the Drovik client";
    QTest::newRow("drovikctl(8)") << "drovikctl"
                                  << "/usr/share/man/man8/drovikctl.8.gz"
                                  << "drovikctl - the operator's command for a running drovik-server";
}

// Renders the manual twice. The wide rendering is compared with --help, option by option; the
// narrow one is checked for its layout.
void TestPackages::manPagesSayWhatHelpSays()
{
    QFETCH(QString, program);
    QFETCH(QString, page);
    QFETCH(QString, name);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keeps messages and headings in English, since the checks look for NAME, OPTIONS and
    // DESCRIPTION.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("2000"));  // no wrapping, no hyphens
    // man keeps bold and underline codes in its output if this variable is not empty. The empty
    // value overrides one set by the user, so plain text arrives.
    env.insert(QStringLiteral("MAN_KEEP_FORMATTING"), QString());
    // The user's pager could change the text on its way, so man falls back to its own choice.
    env.remove(QStringLiteral("MANPAGER"));
    env.remove(QStringLiteral("PAGER"));
    // "-l" takes a file in place of a page name, so an installed manual is not picked up by
    // mistake. The ascii device writes dashes and quotes as the plain characters that --help uses.
    const Run man =
        RunProgram(QStringLiteral("man"),
                   {QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("ascii"), RootOf(program) + page}, env);
    // Formatting problems are reported on standard error without failing man, so it must stay
    // empty.
    QVERIFY2(man.nExitCode == 0 && man.baErr.isEmpty(), qPrintable(Describe(QStringLiteral("man -l"), man)));
    const QString strMan = QString::fromUtf8(man.baOut);
    QVERIFY2(strMan.contains(QStringLiteral("NAME\n       ") + name + QLatin1Char('\n')), qPrintable(strMan));

    const Run help = RunProgram(RootOf(program) + QStringLiteral("/usr/bin/") + program, {QStringLiteral("--help")});
    QCOMPARE(help.nExitCode, 0);
    const QList<QPair<QString, QString>> options = HelpOptions(QString::fromUtf8(help.baOut));
    // If HelpOptions() found nothing, the loop below would check nothing and pass.
    QVERIFY(options.size() >= 2);
    // Every option with its whole description, and no other option.
    QStringList helpHeadings;
    for (const auto& option : options)
    {
        helpHeadings << option.first;
        // Both sides are flattened because --help wraps its descriptions and the manual puts them
        // on a line below the flags.
        QVERIFY2(Flatten(strMan).contains(Flatten(option.first + QLatin1Char(' ') + option.second)),
                 qPrintable(option.first + QStringLiteral(" is not described as --help has it:\n") + strMan));
    }
    // Compared as lists, so the manual must also keep the order of --help, and an option only the
    // manual has shows up here.
    QCOMPARE(ManOptionHeadings(strMan), helpHeadings);
    // And the version it was made from.
    QVERIFY2(strMan.contains(QStringLiteral(DROVIK_VERSION)), qPrintable(strMan));

    // The one-line description of --help is said once, in NAME, not again as the
    // first line of DESCRIPTION.
    const QString strSummary = QString::fromUtf8(help.baOut).section(QLatin1Char('\n'), 1, 1).trimmed();
    QVERIFY(!strSummary.isEmpty());
    QVERIFY2(!strMan.contains(QStringLiteral("DESCRIPTION\n       ") + strSummary), qPrintable(strMan));

    // As a terminal of 80 columns shows it: no line runs over, and no file's path
    // is cut by a hyphen.
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    const Run narrow =
        RunProgram(QStringLiteral("man"),
                   {QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("utf-8"), RootOf(program) + page}, env);
    QVERIFY2(narrow.nExitCode == 0, qPrintable(Describe(QStringLiteral("man -l at 80 columns"), narrow)));
    const QString strNarrow = QString::fromUtf8(narrow.baOut);
    for (const QString& strLine : strNarrow.split(QLatin1Char('\n')))
        QVERIFY2(strLine.size() <= 80, qPrintable(strLine));
    // The last character may not be a comma, semicolon or full stop, so
    // "/etc/default/drovik-server." at the end of a sentence gives the path without the stop.
    static const QRegularExpression rePath(QStringLiteral("/etc/[^\\s,;]*[^\\s,;.]"));
    QStringList paths;
    // The paths come from the wide rendering, where no line is broken, and are then looked for in
    // the narrow one.
    for (const QRegularExpressionMatch& match : rePath.globalMatch(strMan))
        paths << match.captured();
    for (const QString& strPath : paths)
        QVERIFY2(strNarrow.contains(strPath), qPrintable(strPath + QStringLiteral(" is cut:\n") + strNarrow));
}

void TestPackages::serviceUnitPassesSystemdAnalyzeVerify()
{
    // systemd-analyze checks that the program of ExecStart= exists; the unit is
    // checked with its program where the package was unpacked, and is otherwise
    // exactly as shipped. Its manual page is checked by manPagesSayWhatHelpSays.
    QByteArray baUnit = ReadFile(Unit());
    // replace() does nothing when the text is not found, so the exact line is required first.
    // Otherwise the check would silently be of a program outside the unpacked package.
    QVERIFY(baUnit.contains("\nExecStart=/usr/bin/drovik-server "));
    baUnit.replace("\nExecStart=/usr/bin/drovik-server ",
                   "\nExecStart=" + Root(QStringLiteral("drovik-server")).toUtf8() + "/usr/bin/drovik-server ");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The file keeps the unit's own name, because systemd takes the name and type of a unit from
    // its file name.
    const QString strUnit = dir.filePath(QStringLiteral("drovik-server.service"));
    QFile file(strUnit);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(baUnit) == baUnit.size());
    // Closing writes out what is still buffered, so that systemd-analyze reads the whole unit.
    file.close();
    const Run run =
        RunProgram(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), QStringLiteral("--man=no"), strUnit});
    // An unknown setting is only a warning to systemd, so any output fails the test even when the
    // exit code is 0.
    QVERIFY2(run.nExitCode == 0 && run.baOut.isEmpty() && run.baErr.isEmpty(),
             qPrintable(Describe(QStringLiteral("systemd-analyze verify"), run)));

    // The locks the service runs under.
    for (const char* setting : {"DynamicUser=yes", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes",
                                "CapabilityBoundingSet=\n", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                                "EnvironmentFile=-/etc/default/drovik-server", "StateDirectory=drovik-server",
                                "RuntimeDirectory=drovik-server"})
        QVERIFY2(baUnit.contains(QByteArray("\n") + setting), setting);
}

// The rows tell apart what survives a removal: a plain remove keeps the administrator's choice to
// enable or mask the service, while a purge forgets it.
void TestPackages::reinstalledServiceIsNotMasked_data()
{
    QTest::addColumn<QString>("before");   // what the administrator did after the first install
    QTest::addColumn<QString>("removal");  // dpkg's option: remove or purge
    QTest::addColumn<QString>("after");    // systemctl is-enabled after installing again
    QTest::newRow("left disabled, removed") << ""
                                            << "--remove"
                                            << "disabled";
    QTest::newRow("enabled, removed") << "enable"
                                      << "--remove"
                                      << "enabled";
    QTest::newRow("enabled, purged") << "enable"
                                     << "--purge"
                                     << "disabled";
    QTest::newRow("masked by the administrator, removed") << "mask"
                                                          << "--remove"
                                                          << "masked";
}

// Installs, applies the administrator's step, removes and installs again, and compares the state
// systemctl reports at the end.
void TestPackages::reinstalledServiceIsNotMasked()
{
    QFETCH(QString, before);
    QFETCH(QString, removal);
    QFETCH(QString, after);
    if (::geteuid() != 0)
        QSKIP("dpkg installs only as root, even into a directory of its own");
    // dpkg installs into a root of the test's own, with an empty package database,
    // and runs the maintainer scripts outside it: deb-systemd-helper and the
    // scripts keep to that root (DPKG_ROOT), and systemctl --root reads it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString strRoot = dir.path();
    // dpkg expects these directories and the status file to exist. An empty status file is a
    // database with no packages installed.
    for (const char* pszSub : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"})
        QVERIFY(QDir().mkpath(strRoot + QLatin1String(pszSub)));
    QFile status(strRoot + QStringLiteral("/var/lib/dpkg/status"));
    QVERIFY(status.open(QIODevice::WriteOnly));
    status.close();
    // The scripts run outside the root because it holds no shell to run them with. Dependencies
    // are forced because its empty database has none of the libraries. The log goes to /dev/null
    // to keep these runs out of the machine's own.
    const auto dpkg = [&strRoot](const QStringList& args) {
        return RunProgram(
            QStringLiteral("dpkg"),
            QStringList{"--root=" + strRoot, "--force-script-chrootless", "--force-depends", "--log=/dev/null"} + args);
    };
    // is-enabled exits with an error for a disabled or masked unit, so only the word it prints is
    // used.
    const auto state = [&strRoot] {
        return QString::fromUtf8(
                   RunProgram(QStringLiteral("systemctl"), {"--root=" + strRoot, "is-enabled", "drovik-server.service"})
                       .baOut)
            .trimmed();
    };
    const QString strDeb = Deb(QStringLiteral("drovik-server"));

    Run run = dpkg({"--install", strDeb});
    QVERIFY2(run.nExitCode == 0, qPrintable(Describe(QStringLiteral("dpkg --install"), run)));
    QCOMPARE(state(), QStringLiteral("disabled"));
    // An empty step means that the administrator did nothing between the install and the removal.
    if (!before.isEmpty())
    {
        run = RunProgram(QStringLiteral("systemctl"), {"--root=" + strRoot, before, "drovik-server.service"});
        QVERIFY2(run.nExitCode == 0, qPrintable(Describe("systemctl " + before, run)));
    }
    run = dpkg({removal, "drovik-server"});
    QVERIFY2(run.nExitCode == 0, qPrintable(Describe("dpkg " + removal, run)));
    // While the program is gone, nothing may start the unit.
    if (removal == QLatin1String("--remove"))
        QCOMPARE(state(), QStringLiteral("masked"));
    run = dpkg({"--install", strDeb});
    QVERIFY2(run.nExitCode == 0, qPrintable(Describe(QStringLiteral("dpkg --install again"), run)));
    QCOMPARE(state(), after);
}

// Collects the settings in systemd's order of precedence, each step replacing earlier values:
// Environment= lines of the unit, then the settings file, then vOverrides. Only then are the
// commands expanded. pReload and pnStopTimeout may be null.
QStringList TestPackages::ServiceCommand(const std::map<QString, QString>& vOverrides, QStringList* pReload,
                                         int* pnStopTimeout) const
{
    const QByteArray baUnit = ReadFile(Unit());
    std::map<QString, QString> vars;
    QString strExec;
    QString strReload;
    for (const QByteArray& baLine : baUnit.split('\n'))
    {
        const QString strLine = QString::fromUtf8(baLine);
        // The "=" is part of the match, so an EnvironmentFile= line is not taken for this one. The
        // number given to mid() is the length of the matched prefix, here 12.
        if (strLine.startsWith(QLatin1String("Environment=")))
            for (const QString& strPair : strLine.mid(12).split(QLatin1Char(' '), Qt::SkipEmptyParts))
                vars[strPair.section(QLatin1Char('='), 0, 0)] = strPair.section(QLatin1Char('='), 1);
        else if (strLine.startsWith(QLatin1String("ExecStart=")))
            strExec = strLine.mid(10);
        else if (strLine.startsWith(QLatin1String("ExecReload=")))
            strReload = strLine.mid(11);
        else if (strLine.startsWith(QLatin1String("TimeoutStopSec=")) && pnStopTimeout)
            *pnStopTimeout = strLine.mid(15).toInt();
    }
    ReadEnvironmentFile(ReadFile(Root(QStringLiteral("drovik-server")) + QStringLiteral("/etc/default/drovik-server")),
                        vars);
    for (const auto& [strName, strValue] : vOverrides)
        vars[strName] = strValue;

    static const QRegularExpression reBraced(QStringLiteral("\\$\\{(\\w+)\\}"));
    const auto expand = [&vars](const QString& strCommand) {
        QStringList words;
        // The loop variable is a copy, since the word is changed in place below.
        for (QString strWord : strCommand.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        {
            // $MAINPID and the like are systemd's own, not settings.
            if (strWord.startsWith(QLatin1Char('$')) && !strWord.startsWith(QLatin1String("${")) &&
                vars.count(strWord.mid(1)))
            {
                // The value becomes as many words as it has: "--max-connections 2" gives two, and
                // an empty value gives none, so no empty argument reaches the program.
                words << vars[strWord.mid(1)].split(QLatin1Char(' '), Qt::SkipEmptyParts);
                continue;
            }
            QRegularExpressionMatch match;
            // Replaces one ${NAME} at a time until none is left, without splitting the word. A
            // name that is not set becomes empty, so "${CREDENTIALS_DIRECTORY}/tls-cert" turns
            // into "/tls-cert".
            while ((match = reBraced.match(strWord)).hasMatch())
                strWord.replace(match.capturedStart(), match.capturedLength(), vars[match.captured(1)]);
            words << strWord;
        }
        return words;
    };
    if (pReload)
        *pReload = expand(strReload);
    return expand(strExec);
}

// Starts the unpacked server with the unit's own command line, checks that it serves clients
// within the configured limit, then stops it as systemd would and checks the farewell, the time
// taken and the exit code.
void TestPackages::serviceCommandLineServesAndSigtermSaysDown()
{
    // The command line systemd makes of the unit and the settings file, with the
    // settings an administrator might write: ${NAME} is one word, $NAME is split.
    int nStopTimeout = 90;
    // The port is overridden below, so the value as shipped is checked here.
    QVERIFY(ReadFile(Root(QStringLiteral("drovik-server")) + QStringLiteral("/etc/default/drovik-server"))
                .contains("\nDROVIK_PORT=9999\n"));
    // Any free port, so that the test never meets a server already running here.
    // Without credentials systemd leaves CREDENTIALS_DIRECTORY unset.
    // systemd makes the state and runtime directories and names them.
    QTemporaryDir state, runtime;
    QVERIFY(state.isValid() && runtime.isValid());
    // Port 0 lets the system choose a free port; the server's first line of output then tells
    // which.
    const QStringList words = ServiceCommand({{QStringLiteral("DROVIK_PORT"), QStringLiteral("0")},
                                              {QStringLiteral("DROVIK_OPTIONS"), QStringLiteral("--max-connections 2")},
                                              {QStringLiteral("STATE_DIRECTORY"), state.path()},
                                              {QStringLiteral("RUNTIME_DIRECTORY"), runtime.path()}},
                                             nullptr, &nStopTimeout);
    QCOMPARE(words.value(0), QStringLiteral("/usr/bin/drovik-server"));
    // The whole list in order. The two TLS paths start at the root because CREDENTIALS_DIRECTORY
    // is not set, which does no harm with the TLS port "off". The last two words come from
    // DROVIK_OPTIONS.
    QCOMPARE(words.mid(1), (QStringList{"--listen", "127.0.0.1", "--port", "0", "--tls-port", "off", "--tls-cert",
                                        "/tls-cert", "--tls-key", "/tls-key", "--state-dir", state.path(), "--control",
                                        runtime.path() + "/control", "--max-connections", "2"}));

    QProcess server;
    // The unit names the installed path, so the root of the unpacked package is put in front of
    // it.
    server.start(Root(QStringLiteral("drovik-server")) + words.first(), words.mid(1));
    QVERIFY(server.waitForStarted());
    // Ends on the first full line or on the server's death, so that a failed start is reported at
    // once along with its standard error.
    QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine() || server.state() == QProcess::NotRunning, 30000);
    const QString strListening = QString::fromUtf8(server.readLine()).trimmed();
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$")).match(strListening);
    QVERIFY2(match.hasMatch(), qPrintable(strListening + QString::fromUtf8(server.readAllStandardError())));
    const quint16 nPort = quint16(match.captured(1).toUInt());

    // Alice joins and Bob only connects, so the farewell is checked for a client with a name and
    // for one without.
    CLineClient alice, bob, third;
    QVERIFY(alice.ConnectWelcomed(QHostAddress::LocalHost, nPort));
    QVERIFY(bob.ConnectWelcomed(QHostAddress::LocalHost, nPort));
    alice.SendLine("JOIN alice");
    QVERIFY(!alice.ReadThrough("JOIN alice").isEmpty());
    // The further options arrive: a third connection is one too many.
    QVERIFY(third.Connect(QHostAddress::LocalHost, nPort));
    QVERIFY(third.WaitForClosed());

    server.terminate();  // SIGTERM, as systemd stops the service
    QVERIFY(!alice.ReadThrough("DOWN").isEmpty());
    QVERIFY(!bob.ReadThrough("DOWN").isEmpty());
    // (The clients' waits may already have seen it end.)
    const bool bEnded = server.state() == QProcess::NotRunning || server.waitForFinished(nStopTimeout * 1000);
    const QByteArray baLog = server.readAllStandardError();
    QVERIFY2(bEnded, qPrintable("the server outlived the unit's stop timeout:\n" + baLog));
    // Without a handler, SIGTERM would kill the process and Qt would report a crash. A normal exit
    // with 0 shows that the server shut itself down.
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
    QVERIFY2(baLog.contains("at the limit of 2 connections") && baLog.contains("received SIGTERM"), baLog.constData());
}

void TestPackages::serviceServesTlsFromItsCredentialsAndReloads()
{
    // With DROVIK_TLS_PORT set and the certificate and key where systemd puts
    // the service's credentials, the command line serves TLS beside plain;
    // ExecReload= makes it read them again.
    const QByteArray baUnit = ReadFile(Unit());
    // The part before the colon is the file name the credential gets in CREDENTIALS_DIRECTORY, and
    // the unit's command line relies on it.
    for (const char* setting :
         {"LoadCredential=tls-cert:drovik-server.tls-cert", "LoadCredential=tls-key:drovik-server.tls-key"})
        QVERIFY2(baUnit.contains(QByteArray("\n") + setting + '\n'), setting);
    CTestCertificates certs;
    QVERIFY2(certs.Create(), qPrintable(certs.GetErrorString()));
    QTemporaryDir credentials;
    QVERIFY(credentials.isValid());
    // The copies carry the names from the unit's LoadCredential= lines, so the server finds them
    // as it would under systemd.
    QVERIFY(QFile::copy(certs.ChainFile(CTestCertificates::EKind::Server),
                        credentials.filePath(QStringLiteral("tls-cert"))));
    QVERIFY(
        QFile::copy(certs.KeyFile(CTestCertificates::EKind::Server), credentials.filePath(QStringLiteral("tls-key"))));

    QStringList reload;
    QTemporaryDir state, runtime;
    QVERIFY(state.isValid() && runtime.isValid());
    // Two zeros give two free ports, one for plain connections and one for TLS.
    const QStringList words = ServiceCommand({{QStringLiteral("DROVIK_PORT"), QStringLiteral("0")},
                                              {QStringLiteral("DROVIK_TLS_PORT"), QStringLiteral("0")},
                                              {QStringLiteral("CREDENTIALS_DIRECTORY"), credentials.path()},
                                              {QStringLiteral("STATE_DIRECTORY"), state.path()},
                                              {QStringLiteral("RUNTIME_DIRECTORY"), runtime.path()}},
                                             &reload);
    CServerProcess server;
    server.SetProgram(Root(QStringLiteral("drovik-server")) + words.value(0));
    QVERIFY2(server.Start(words.mid(1)), qPrintable(server.GetErrorString()));
    // Both ports must have been reported, which shows that the server listens on each of them.
    QVERIFY(server.GetPort() != 0 && server.GetTlsPort() != 0);
    CLineClient plain, tls;
    QVERIFY(plain.ConnectWelcomed(server.GetAddress(), server.GetPort()));
    // The test's own authority file is given to the client, so the server's certificate is checked
    // against it.
    QVERIFY2(tls.ConnectTlsWelcomed(server.GetAddress(), server.GetTlsPort(), certs.AuthorityFile()),
             qPrintable(tls.GetTlsErrors().join(QStringLiteral("; "))));

    QCOMPARE(reload.size(), 3);
    // MAINPID is in none of the settings, so ServiceCommand() left the word as it stands. systemd
    // would fill in the process number; the next step does it here.
    QCOMPARE(reload.value(2), QStringLiteral("$MAINPID"));
    reload[2] = QString::number(server.GetPid());
    const Run run = RunProgram(reload.value(0), reload.mid(1));
    QVERIFY2(run.nExitCode == 0, qPrintable(Describe(QStringLiteral("ExecReload"), run)));
    // The command's success does not show that the server has finished reloading, so the test
    // waits for its log message.
    QVERIFY(tls.WaitUntil([&] { return server.GetStandardError().contains("TLS certificate reloaded"); }));
    // This connection was opened before the reload and must still work after it.
    tls.SendLine("JOIN still");
    QCOMPARE(tls.Sync(), QList<QByteArray>{"JOIN still has joined"});
    QCOMPARE(server.Stop(), 0);
}

// A main without a GUI application, so no display is needed; QImage works without one. The client,
// which does need a platform, runs as a process of its own.
QTEST_GUILESS_MAIN(TestPackages)
#include "test_packages.moc"
