// A real opener program for the link tests: a shell script that writes each
// address it is given to a file, then ends as told. DROVIK_LINK_OPENER names it
// while the object lives.
#pragma once

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

class OpenerScript
{
public:
    // strEnd: the script's last command ("exit 3", "exec sleep 60").
    explicit OpenerScript(const QByteArray& strEnd = "exit 0")
    {
        QFile script(Program());
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + QFile::encodeName(Log()) + "'\n" + strEnd + "\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("DROVIK_LINK_OPENER", QFile::encodeName(Program()));
    }
    ~OpenerScript() { qunsetenv("DROVIK_LINK_OPENER"); }
    OpenerScript(const OpenerScript&) = delete;
    OpenerScript& operator=(const OpenerScript&) = delete;

    QString Program() const { return m_dir.filePath(QStringLiteral("opener")); }
    // The addresses given to the script so far, in the order it wrote them.
    QStringList Opened() const
    {
        QFile log(Log());
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString Log() const { return m_dir.filePath(QStringLiteral("opened")); }
    QTemporaryDir m_dir;
};
