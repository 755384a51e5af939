// The application: start-up, the per-user profile, the document templates, the
// file commands and the message loop.
#pragma once

#include "framework/window/CWnd.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class CDocTemplate;
class CDocument;
class CFrameWnd;

// What the command line asks for. Only the plain start is supported: a file name
// starts the program as without one, and switches are reported and ignored.
struct CCommandLineInfo
{
    CString m_strFileName;               // the file named on the command line, if any
    std::vector<CString> m_unsupported;  // switches the program does not know
};

class CWinApp : public CCmdTarget
{
public:
    CWinApp();
    ~CWinApp() override;
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // FALSE ends the program before the message loop starts.
    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }
    // Runs the message loop; returns the exit status.
    int Run();

    // The application title from the string table; captions every message box.
    CString GetAppName() const;

    // Keeps the profile under <user configuration>/<pszRegistryKey>/<title>.conf,
    // a file QSettings reads and writes in its INI format.
    void SetRegistryKey(const char* pszRegistryKey);
    // Opens the profile and its "Settings" section, made on the first start; with
    // nMaxMRU 0 there is no recent-file list and nothing is read or stored.
    void LoadStdProfileSettings(UINT nMaxMRU = 4);
    // The profile file; empty before SetRegistryKey.
    QString GetProfilePath() const;
    // Adds the "Settings" section to the profile file when it has none (QSettings
    // drops a section without entries whenever it rewrites the file).
    static void EnsureSettingsSection(const QString& strPath);

    // The application keeps the template.
    void AddDocTemplate(std::unique_ptr<CDocTemplate> pTemplate);
    CDocTemplate* GetFirstDocTemplate() const;

    // Reads the program's arguments (after Qt took its own) into rCmdInfo and
    // reports unsupported switches on stderr.
    void ParseCommandLine(CCommandLineInfo& rCmdInfo);
    static void ParseArguments(const QStringList& arguments, CCommandLineInfo& rCmdInfo);
    // Starts the document the command line asks for; FALSE when that fails.
    BOOL ProcessShellCommand(CCommandLineInfo& rCmdInfo);

    // Asks for a file: "Open" for an existing one, otherwise "Save As" proposing
    // rFileName and asking before an existing file is replaced. TRUE with the
    // chosen path in rFileName.
    virtual BOOL DoPromptFileName(CString& rFileName, BOOL bOpenFileDialog);
    CDocument* OpenDocumentFile(const CString& strFileName);

    // The file commands.
    void OnFileNew();
    void OnFileOpen();

    // The main window, made by the first template; not owned.
    CFrameWnd* m_pMainWnd = nullptr;

private:
    CString m_strRegistryKey;
    std::vector<std::unique_ptr<CDocTemplate>> m_templates;
};
