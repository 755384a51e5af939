#include "framework/docview/CWinApp.h"

#include "framework/core/TextCodec.h"
#include "framework/docview/CDocTemplate.h"
#include "framework/docview/CFrameWnd.h"
#include "framework/window/Resources.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

namespace {

const char kSettingsSection[] = "[Settings]";

bool HasSettingsSection(const QByteArray& profile)
{
    for (const QByteArray& line : profile.split('\n'))
        if (line.trimmed() == kSettingsSection)
            return true;
    return false;
}

}  // namespace

CWinApp::CWinApp() = default;

CWinApp::~CWinApp() = default;

int CWinApp::Run()
{
    QApplication::exec();
    return ExitInstance();
}

CString CWinApp::GetAppName() const
{
    return AfxGetAppTitle();
}

// ---------------------------------------------------------------- profile

void CWinApp::SetRegistryKey(const char* pszRegistryKey)
{
    m_strRegistryKey = pszRegistryKey;
}

QString CWinApp::GetProfilePath() const
{
    if (m_strRegistryKey.IsEmpty())
        return QString();
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
           ToQString(m_strRegistryKey) + QLatin1Char('/') + ToQString(GetAppName()) + QStringLiteral(".conf");
}

void CWinApp::LoadStdProfileSettings(UINT nMaxMRU)
{
    // No recent-file list is kept, whatever nMaxMRU asks for: the documents hold
    // nothing worth reopening.
    (void)nMaxMRU;
    const QString strPath = GetProfilePath();
    if (strPath.isEmpty())
        return;
    // The profile is made on the first start and left alone afterwards; a profile
    // that cannot be made is no reason not to start.
    QDir().mkpath(QFileInfo(strPath).absolutePath());
    EnsureSettingsSection(strPath);
}

void CWinApp::EnsureSettingsSection(const QString& strPath)
{
    QFile file(strPath);
    QByteArray existing;
    if (file.open(QIODevice::ReadOnly))
    {
        existing = file.readAll();
        file.close();
    }
    if (HasSettingsSection(existing))
        return;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    if (!existing.isEmpty() && !existing.endsWith('\n'))
        file.write("\n");
    file.write(kSettingsSection);
    file.write("\n");
}

// ---------------------------------------------------------------- templates

void CWinApp::AddDocTemplate(std::unique_ptr<CDocTemplate> pTemplate)
{
    pTemplate->SetApp(this);
    m_templates.push_back(std::move(pTemplate));
}

CDocTemplate* CWinApp::GetFirstDocTemplate() const
{
    return m_templates.empty() ? nullptr : m_templates.front().get();
}

// ---------------------------------------------------------------- command line

void CWinApp::ParseCommandLine(CCommandLineInfo& rCmdInfo)
{
    ParseArguments(QCoreApplication::arguments().mid(1), rCmdInfo);
    for (const CString& strSwitch : rCmdInfo.m_unsupported)
        std::fprintf(stderr, "%s: the option %s is not supported; starting as usual\n",
                     QCoreApplication::applicationName().toLocal8Bit().constData(), strSwitch.GetString());
}

void CWinApp::ParseArguments(const QStringList& arguments, CCommandLineInfo& rCmdInfo)
{
    for (const QString& strArg : arguments)
    {
        if (strArg.startsWith(QLatin1Char('-')))
            rCmdInfo.m_unsupported.push_back(FromQString(strArg));
        else if (rCmdInfo.m_strFileName.IsEmpty())
            rCmdInfo.m_strFileName = FromQString(strArg);
    }
}

BOOL CWinApp::ProcessShellCommand(CCommandLineInfo& rCmdInfo)
{
    // A file on the command line is not opened: the program starts as without it.
    (void)rCmdInfo;
    OnFileNew();
    return m_pMainWnd ? TRUE : FALSE;
}

// ---------------------------------------------------------------- file commands

void CWinApp::OnFileNew()
{
    if (CDocTemplate* pTemplate = GetFirstDocTemplate())
        pTemplate->OpenDocumentFile(nullptr);
}

void CWinApp::OnFileOpen()
{
    CString strFileName;
    if (DoPromptFileName(strFileName, TRUE))
        OpenDocumentFile(strFileName);
}

CDocument* CWinApp::OpenDocumentFile(const CString& strFileName)
{
    CDocTemplate* pTemplate = GetFirstDocTemplate();
    return pTemplate ? pTemplate->OpenDocumentFile(&strFileName) : nullptr;
}

namespace {

// Qt's file dialog keeps the folders it visited, its view and its side bar in a
// "QtProject.conf" of the user's configuration folder, whenever a dialog goes
// away; no option turns that off. The program stores nothing but its profile, so
// while one of its file dialogs lives, Qt's per-user settings go to a scratch
// folder that is removed afterwards.
class CScratchUserSettings
{
public:
    CScratchUserSettings()
    {
        if (m_dir.isValid())
            QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
    }
    ~CScratchUserSettings()
    {
        if (m_dir.isValid())
            QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                               QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    }
    CScratchUserSettings(const CScratchUserSettings&) = delete;
    CScratchUserSettings& operator=(const CScratchUserSettings&) = delete;

private:
    QTemporaryDir m_dir;
};

}  // namespace

BOOL CWinApp::DoPromptFileName(CString& rFileName, BOOL bOpenFileDialog)
{
    const CScratchUserSettings scratch;  // outlives the dialog below
    QWidget* pParent = m_pMainWnd ? m_pMainWnd->GetSafeHwnd() : QApplication::activeWindow();
    // Qt's own dialog on every desktop, so that it looks and behaves the same
    // everywhere (and tests can fill it in).
    QFileDialog dlg(pParent, bOpenFileDialog ? QStringLiteral("Open") : QStringLiteral("Save As"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(bOpenFileDialog ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dlg.setFileMode(bOpenFileDialog ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dlg.setNameFilter(QStringLiteral("All Files (*.*)"));
    // "*.*" means every file to the user; to Qt it means names with a dot. List
    // them all.
    if (auto* pModel = dlg.findChild<QFileSystemModel*>())
        pModel->setNameFilters(QStringList());
    if (!rFileName.IsEmpty())
        dlg.selectFile(ToQString(rFileName));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return FALSE;
    rFileName = FromQString(dlg.selectedFiles().constFirst());
    return TRUE;
}
