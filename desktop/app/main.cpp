// tavix-desktop: the tray app. One per user session; a second launch brings up the
// first one's panel and exits.
#include "desktop/app/single_instance.h"
#include "desktop/app/tavix_desktop_app.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tavix::desktop::ui::configureApplication();

    tavix::desktop::ui::SingleInstance instance;
    if (!instance.claim()) return 0;

    tavix::desktop::ui::TavixDesktopApp shell(tavix::desktop::ui::makeAppStores());
    QObject::connect(&instance, &tavix::desktop::ui::SingleInstance::activationRequested, &shell,
                     &tavix::desktop::ui::TavixDesktopApp::showPanel);
    shell.start();
    return app.exec();
}
