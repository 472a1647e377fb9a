#pragma once
// One app per user session: the first launch listens on a local socket; a later launch
// finds it there, asks it to bring up its panel, and exits.

#include <QObject>
#include <QString>

class QLocalServer;

namespace tavix::desktop::ui {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    // `socketPath` defaults to $XDG_RUNTIME_DIR/tavix-desktop.socket (the per-user runtime
    // directory), else a per-user name in the temporary directory.
    explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // True: this is the first instance, now listening. False: another one runs and has
    // been asked to show itself; this one should exit.
    bool claim();

    const QString& socketPath() const { return m_socketPath; }
    static QString defaultSocketPath();

  signals:
    void activationRequested();

  private:
    bool notifyRunningInstance();

    QString m_socketPath;
    QLocalServer* m_server = nullptr;
};

}  // namespace tavix::desktop::ui
