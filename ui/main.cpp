// wharfkeep: the desktop agent. Runs the main window until "終了", the end of the desktop
// session or SIGTERM/SIGINT, then ends in order as the start-up sequence prescribes.
#include "app/CWharfkeepApp.h"
#include "app/CommandLine.h"
#include "platform/base/InfoOption.h"
#include "platform/base/SignalWatcher.h"
#include "platform/base/Trace.h"
#include "ui/CWharfkeepDlg.h"
#include "ui/DisplayCheck.h"
#include "ui/MessageBox.h"
#include "ui/SingleInstance.h"
#include "ui/ToolkitTranslations.h"
#include "ui/UnsavedSettingsBox.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QSessionManager>
#include <QTimer>

#include <csignal>

#include <cstdio>
#include <cstdlib>

namespace {
// Set when the program is told to end by a signal or by the end of the desktop session: no
// one may be there to answer a box, so none is shown from then on.
bool g_endUnattended = false;

// Closes every modal box, innermost first, so that the loops they run return.
void closeModalBoxes() {
    while (QWidget* modal = QApplication::activeModalWidget()) {
        modal->close();
        if (auto* box = qobject_cast<QDialog*>(modal))
            box->reject();
        if (QApplication::activeModalWidget() == modal)
            break;
    }
}

// Whatever asks the application to quit (the session manager's "die", a desktop quit
// request) ends the main window in order instead of closing windows behind its back.
class QuitRequestFilter : public QObject {
public:
    explicit QuitRequestFilter(CWharfkeepDlg& dialog) : m_dialog(dialog) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::Quit) {
            g_endUnattended = true;
            m_dialog.endDialog(QDialog::Accepted);
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    CWharfkeepDlg& m_dialog;
};

const char kUsage[] =
    "Usage: wharfkeep [-D119] [--dir DIR] [Qt options]\n"
    "Desktop Wharfkeep agent: main window and notification-area icon. Settings are\n"
    "SkerlinClient.ini, PublicService.ini and ConnectService.ini.\n\n"
    "  -D119      debug mode: trace lines on standard output\n"
    "  --dir DIR  keep the settings files in DIR (made if missing)\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n\n"
    "Settings directory: DIR if given, else beside the executable when that directory\n"
    "holds them or is writable (and not under /usr), else $XDG_CONFIG_HOME/wharfkeep\n"
    "(~/.config/wharfkeep).\n";

// While the toolkit connects to the display: its complaints are held back, and its abort when
// no platform could start (a display that is named but cannot be reached) becomes the one
// line and status 1 of a missing display.
struct HeldMessage {
    QtMsgType type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
};
QtMessageHandler g_previousHandler = nullptr;
QList<HeldMessage> g_heldMessages;

void startupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        QByteArray display = qgetenv("DISPLAY");
        if (display.isEmpty())
            display = qgetenv("WAYLAND_DISPLAY");
        fprintf(stderr,
                "wharfkeep: cannot open the display \"%s\"; the headless agent is wharfkeepd\n",
                display.constData());
        std::_Exit(1);
    }
    g_heldMessages.append(
        {type, context.file, context.line, context.function, context.category, text});
}

void replayHeldMessages() {
    qInstallMessageHandler(g_previousHandler);
    for (const HeldMessage& m : g_heldMessages) {
        const QMessageLogContext context(m.file.constData(), m.line, m.function.constData(),
                                         m.category.constData());
        if (g_previousHandler)
            g_previousHandler(m.type, context, m.text);
        else
            qt_message_output(m.type, context, m.text);
    }
    g_heldMessages.clear();
}

// The main window, once it exists; a stop signal that comes before it is remembered.
CWharfkeepDlg* g_dialog = nullptr;
bool g_stopRequested = false;

void stopOnSignal(int sig) {
    Trace::write("wharfkeep: signal %d, shutting down\n", sig);
    g_stopRequested = true;
    g_endUnattended = true;
    if (g_dialog) {
        g_dialog->endSession();
        g_dialog->endDialog(QDialog::Accepted);
    } else {
        // Before the window or after it: a box of start-up or shutdown may be waiting.
        closeModalBoxes();
    }
}

int runMainWindow(QApplication& app, SingleInstance& instance) {
    CWharfkeepDlg dialog;
    QObject::connect(&instance, &SingleInstance::activationRequested, &dialog,
                     &CWharfkeepDlg::showMainWindow);
    QuitRequestFilter quitFilter(dialog);
    app.installEventFilter(&quitFilter);
    g_dialog = &dialog;
    // The session manager asks us to save before the session ends (it may still be
    // cancelled); the end itself arrives as a quit request or a signal.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &dialog,
                     [&dialog](QSessionManager&) { dialog.endSession(); });
    QObject::connect(&app, &QGuiApplication::saveStateRequest, &dialog,
                     [&dialog](QSessionManager&) { dialog.endSession(); });

    QEventLoop loop;
    QObject::connect(&dialog, &CWharfkeepDlg::dialogEnded, &loop, &QEventLoop::exit);
    dialog.show();
    Trace::write("runMainWindow() shown\n");
    if (g_stopRequested) // a signal during start-up
        QTimer::singleShot(0, &dialog, [] { stopOnSignal(SIGTERM); });
    loop.exec();
    g_dialog = nullptr;
    app.removeEventFilter(&quitFilter);
    dialog.destroyWindow();
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    SignalWatcher::ignoreBrokenPipe();
    if (InfoOption::answer(argc, argv, "wharfkeep", kUsage))
        return 0;

    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (DisplayCheck::displayMissing(DisplayCheck::requestedPlatform(argc, argv, env), env)) {
        fputs(DisplayCheck::kMessage, stderr);
        return 1;
    }
    g_previousHandler = qInstallMessageHandler(startupMessageHandler);
    QApplication app(argc, argv);
    replayHeldMessages();
    // Installed before start-up, as in the daemon: a signal that arrives early still ends the
    // agent in order once the main window runs.
    SignalWatcher signals(stopOnSignal);
    // The window hides instead of closing; only "終了" and the session's end quit.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("wharfkeep"));
    QApplication::setApplicationVersion(QStringLiteral(WK_VERSION_TEXT));
    ToolkitTranslations::install();
    // QApplication has taken its own options (-style, -platform, -session, ...) out of argv.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    CommandLine options;
    if (!options.parse(arguments)) {
        fprintf(stderr, "wharfkeep: %s\n%s", options.error().toLocal8Bit().constData(), kUsage);
        return CommandLine::kUsageExitStatus;
    }

    SingleInstance instance;
    return CWharfkeepApp::InitInstance(
        arguments, SettingsLocation::Program::Desktop,
        [&app, &instance] { return runMainWindow(app, instance); },
        [](const QStringList& files) {
            // Told to end without a person: standard error and the status say it.
            if (!g_endUnattended)
                UnsavedSettingsBox::show(files);
        },
        [](const QString& message) {
            if (g_endUnattended)
                return;
            // Plain text: the value shown came from a file.
            QMessageBox box(QMessageBox::Critical, QLatin1String(MessageBox::kTitle),
                            message + QStringLiteral("\n\nCorrect the setting and start again."));
            box.setTextFormat(Qt::PlainText);
            box.exec();
        },
        [&instance](const QString& dir) -> std::optional<int> {
            switch (instance.claim(dir)) {
            case SingleInstance::Serving:
                return std::nullopt;
            case SingleInstance::HandedOver:
                return 0;
            case SingleInstance::Failed:
                break;
            }
            return 1;
        });
}
