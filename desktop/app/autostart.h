#pragma once
// The XDG autostart entry that starts the app at login: off unless the user turns it on.

#include <QString>

namespace tavix::desktop::ui {

class Autostart {
  public:
    // `configDirectory` replaces $XDG_CONFIG_HOME (default ~/.config) when given.
    explicit Autostart(QString configDirectory);
    Autostart() : Autostart(QString()) {}

    QString entryPath() const;  // <config>/autostart/tavix-desktop.desktop
    bool isEnabled() const;
    // Writes or removes the entry; false when the file system refused.
    bool setEnabled(bool enabled, const QString& executable) const;

    // The entry's text: starts `executable` with no arguments.
    static QString entry(const QString& executable);

  private:
    QString m_configDirectory;
};

}  // namespace tavix::desktop::ui
