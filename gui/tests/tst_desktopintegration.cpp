// SPDX-License-Identifier: GPL-3.0-or-later
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

#include "commandline.h"
#include "imageresources.h"

// Checks how the program presents itself to the desktop: how it reads its command line, what the
// built program prints, and whether its icon, logos and launcher files agree. The command line is
// tested at two levels, first by calling commandLineRequest(), helpText() and versionText()
// directly, then by starting the real binary in a QProcess. The logo and symbol tests compare the
// returned pixmaps with the images in the resources, pixel by pixel. A run needs QUILLMERE_BINARY
// and QUILLMERE_SOURCE_DIR in its environment. Registering CommandLineRequest as a metatype is
// what lets it be a column of a test table.
Q_DECLARE_METATYPE(CommandLineRequest)

class TestDesktopIntegration : public QObject {
    Q_OBJECT

private slots:
    void requestFromArguments_data();
    void requestFromArguments();
    void helpNamesTheProgramAndItsOptions();
    void programAnswersWithoutDisplay_data();
    void programAnswersWithoutDisplay();
    void unknownOptionIsAUsageErrorWithoutDisplay();
    void iconHasEverySize();
    void headerLogoIsCrispAtEveryScale_data();
    void headerLogoIsCrispAtEveryScale();
    void downloadSymbolIsCrispAtTwiceTheScale();
    void launcherCarriesTheDesktopId();
};

void TestDesktopIntegration::requestFromArguments_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CommandLineRequest>("expected");
    const QString prog = QStringLiteral("quillmere");
    QTest::newRow("no arguments") << QStringList{prog} << CommandLineRequest::RunWizard;
    // A list without even a program name must be accepted too, so the function may not assume that
    // a first element exists.
    QTest::newRow("empty list") << QStringList{} << CommandLineRequest::RunWizard;
    QTest::newRow("--help") << QStringList{prog, "--help"} << CommandLineRequest::ShowHelp;
    QTest::newRow("-h") << QStringList{prog, "-h"} << CommandLineRequest::ShowHelp;
    QTest::newRow("-?") << QStringList{prog, "-?"} << CommandLineRequest::ShowHelp;
    QTest::newRow("--version") << QStringList{prog, "--version"} << CommandLineRequest::ShowVersion;
    // The short form belongs to --verbose, so it starts the wizard; a reader used to -v for the
    // version gets no version text here.
    QTest::newRow("-v is --verbose") << QStringList{prog, "-v"} << CommandLineRequest::RunWizard;
    QTest::newRow("--verbose") << QStringList{prog, "--verbose"} << CommandLineRequest::RunWizard;
    QTest::newRow("-v then --version")
        << QStringList{prog, "-v", "--version"} << CommandLineRequest::ShowVersion;
    QTest::newRow("unknown option")
        << QStringList{prog, "--bogus"} << CommandLineRequest::UsageError;
    QTest::newRow("unknown short option")
        << QStringList{prog, "-x"} << CommandLineRequest::UsageError;
    // A request for help outranks an earlier mistake: --bogus alone is a usage error, but with
    // --help after it the help is shown.
    QTest::newRow("help after an unknown option")
        << QStringList{prog, "--bogus", "--help"} << CommandLineRequest::ShowHelp;
    QTest::newRow("toolkit option with its value attached")
        << QStringList{prog, "-platform=offscreen"} << CommandLineRequest::RunWizard;
    QTest::newRow("first one wins")
        << QStringList{prog, "--version", "--help"} << CommandLineRequest::ShowVersion;
    // The toolkit option takes the next argument as its value. "offscreen" must be skipped as that
    // value, not refused as a stray word, for --help to be reached.
    QTest::newRow("after toolkit options")
        << QStringList{prog, "-platform", "offscreen", "--help"} << CommandLineRequest::ShowHelp;
    QTest::newRow("toolkit options only")
        << QStringList{prog, "-style", "fusion"} << CommandLineRequest::RunWizard;
    // After "--" nothing counts as an option any more, so "--help" is a leftover argument and the
    // result is a usage error. With nothing after the "--", as in the next row, the wizard runs.
    QTest::newRow("after --") << QStringList{prog, "--", "--help"}
                              << CommandLineRequest::UsageError;
    QTest::newRow("lone --") << QStringList{prog, "--"} << CommandLineRequest::RunWizard;
    // The first element is the program's name whatever it looks like, so reading has to start at
    // the second one.
    QTest::newRow("program name alone is no option")
        << QStringList{"--help"} << CommandLineRequest::RunWizard;
    // Options are matched whole, not by their beginning: "--helpme" is not --help, and "-version"
    // with one dash is not --version.
    QTest::newRow("look-alike") << QStringList{prog, "--helpme", "-version"}
                                << CommandLineRequest::UsageError;
}

void TestDesktopIntegration::requestFromArguments() {
    QFETCH(QStringList, arguments);
    QFETCH(CommandLineRequest, expected);
    QCOMPARE(commandLineRequest(arguments), expected);
}

void TestDesktopIntegration::helpNamesTheProgramAndItsOptions() {
    // Of a full path only the last part may appear in the usage line: "/usr/local/bin/quillmere"
    // becomes "quillmere". An empty name, tested below, falls back to the same word.
    const QString help = helpText(QStringLiteral("/usr/local/bin/quillmere"));
    QVERIFY(help.startsWith(QStringLiteral("Usage: quillmere [options]\n")));
    QVERIFY(help.contains(QStringLiteral("-h, --help")));
    QVERIFY(help.contains(QStringLiteral("    --version")));
    QVERIFY(help.contains(QStringLiteral("-v, --verbose")));
    // Guards the meaning of -v from the help's side: the text must not offer it as a short form of
    // --version, as that would contradict the table above.
    QVERIFY(!help.contains(QStringLiteral("-v, --version")));
    QVERIFY(help.endsWith(u'\n'));
    QVERIFY(helpText(QString()).startsWith(QStringLiteral("Usage: quillmere ")));
    QCOMPARE(versionText(), QStringLiteral("Quillmere %1\n").arg(applicationVersion()));
    // The version is three numbers with dots, such as 1.2.3; the anchors refuse any prefix or
    // suffix.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"))
                .match(applicationVersion())
                .hasMatch());
}

void TestDesktopIntegration::programAnswersWithoutDisplay_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("expectedStart");
    QTest::newRow("--version") << "--version"
                               << QStringLiteral("Quillmere %1\n").arg(applicationVersion());
    QTest::newRow("--help") << "--help"
                            << "Usage: quillmere [options]\n";
    QTest::newRow("-h") << "-h"
                        << "Usage: quillmere [options]\n";
}

// The real program, with no display, no Wayland socket and no platform chosen: the toolkit
// would abort if it were started.
void TestDesktopIntegration::programAnswersWithoutDisplay() {
    QFETCH(QString, option);
    QFETCH(QString, expectedStart);
    const QString program = qEnvironmentVariable("QUILLMERE_BINARY");
    QVERIFY2(!program.isEmpty(), "QUILLMERE_BINARY names the built program");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The variables are removed, not emptied, from a copy of the environment, so the test process
    // keeps its own display settings.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, {option});
    // The 30 seconds are an upper limit for a program that hangs, for instance because it opened
    // the wizard; a normal run ends as soon as the text is printed.
    QVERIFY(process.waitForFinished(30000));
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY2(out.startsWith(expectedStart), qPrintable(out));
    // The standard error must stay empty, so a toolkit warning about a missing display would fail
    // the test even with the right text and exit code 0.
    QCOMPARE(process.readAllStandardError(), QByteArray());
}

// A mistyped option is told on the standard error with exit code 2, before any display is
// needed; nothing goes to the standard output.
void TestDesktopIntegration::unknownOptionIsAUsageErrorWithoutDisplay() {
    const QString program = qEnvironmentVariable("QUILLMERE_BINARY");
    QVERIFY2(!program.isEmpty(), "QUILLMERE_BINARY names the built program");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, {QStringLiteral("--bogus")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // The exit status is checked before the code, because the code means nothing after a crash.
    // The 2 tells a usage error from the 0 of a successful answer.
    QCOMPARE(process.exitCode(), 2);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()),
             QStringLiteral("quillmere: unknown option '--bogus'\n"
                            "Try 'quillmere --help' for more information.\n"));
}

void TestDesktopIntegration::iconHasEverySize() {
    const QIcon icon = applicationIcon();
    QVERIFY(!icon.isNull());
    QList<QSize> expected;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        expected << QSize(size, size);
    // The lists are compared as a whole, so an extra size or a different order fails as well as a
    // missing one.
    QCOMPARE(icon.availableSizes(), expected);
    for (const QSize& size : expected) {
        // The file is loaded directly because an icon can scale a picture to a size asked for;
        // here each file must really have the size in its name.
        const QImage image(
            QStringLiteral(":/images/quillmere%1x%2.png").arg(size.width()).arg(size.height()));
        QCOMPARE(image.size(), size);
        QVERIFY(image.hasAlphaChannel());
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0); // round badge on a transparent square
    }
}

void TestDesktopIntegration::headerLogoIsCrispAtEveryScale_data() {
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QString>("source");
    QTest::newRow("1x") << qreal(1) << ":/images/quillmere64x64.png";
    QTest::newRow("2x") << qreal(2) << ":/images/quillmere128x128.png";
}

// At 2x the header shows the 128-pixel drawing pixel for pixel, not the 64-pixel one stretched.
void TestDesktopIntegration::headerLogoIsCrispAtEveryScale() {
    QFETCH(qreal, ratio);
    QFETCH(QString, source);
    const QPixmap logo = headerLogo(ratio);
    QCOMPARE(logo.devicePixelRatio(), ratio);
    // The size on the page stays 64 by 64 at both ratios: at 2x the pixmap has 128 pixels a side,
    // and 128 / 2 = 64.
    QCOMPARE(logo.deviceIndependentSize(), QSizeF(64, 64));
    // Both sides are converted to one pixel format, since a pixmap may store its pixels
    // differently from the loaded file. The reference also gets the pixmap's ratio, so that
    // nothing but the drawing can differ.
    QImage expected = QImage(source).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    expected.setDevicePixelRatio(ratio);
    QCOMPARE(logo.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), expected);
}

void TestDesktopIntegration::downloadSymbolIsCrispAtTwiceTheScale() {
    // At scale 1 the symbol has 36 pixels a side. At scale 2 it has 72 pixels with a ratio of 2,
    // so it takes the same room on the page.
    QCOMPARE(downloadSymbol(1).size(), QSize(36, 36));
    const QPixmap twice = downloadSymbol(2);
    QCOMPARE(twice.size(), QSize(72, 72));
    QCOMPARE(twice.devicePixelRatio(), qreal(2));
    QImage expected = QImage(QStringLiteral(":/images/download72x72.png"))
                          .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    expected.setDevicePixelRatio(2);
    QCOMPARE(twice.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), expected);
}

// The launcher and the AppStream description are installed under the id the build gives the
// program (a reverse-DNS name under a domain the project holds), and both name it: the launcher
// as its icon, the description as its own id and the launcher it describes.
void TestDesktopIntegration::launcherCarriesTheDesktopId() {
    // The id comes from a macro that the build must define. Comparing it with the literal name
    // makes a change of the id a deliberate one, as it is also part of the file names opened
    // below.
    const QString id = QStringLiteral(QUILLMERE_DESKTOP_ID);
    QCOMPARE(id, QStringLiteral("io.github.quillmere.Quillmere"));
    const QString folder =
        qEnvironmentVariable("QUILLMERE_SOURCE_DIR") + QStringLiteral("/gui/desktop/");

    QFile launcher(folder + id + QStringLiteral(".desktop"));
    QVERIFY2(launcher.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(launcher.fileName()));
    const QStringList lines = QString::fromUtf8(launcher.readAll()).split(u'\n');
    // The text was split into lines, so these checks match a whole line: "Exec=quillmere" followed
    // by an argument would not pass.
    QVERIFY(lines.contains(QStringLiteral("Icon=") + id));
    QVERIFY(lines.contains(QStringLiteral("Exec=quillmere")));

    QFile metainfo(folder + id + QStringLiteral(".metainfo.xml.in"));
    QVERIFY2(metainfo.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(metainfo.fileName()));
    const QByteArray description = metainfo.readAll();
    // This is the template before the build fills it in, so the placeholder is expected here and
    // not the finished id.
    QVERIFY(description.contains("<id>@QUILLMERE_DESKTOP_ID@</id>"));
    QVERIFY(description.contains(
        "<launchable type=\"desktop-id\">@QUILLMERE_DESKTOP_ID@.desktop</launchable>"));
}

// Creates the application object and runs the private slots. The generated moc code is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestDesktopIntegration)
#include "tst_desktopintegration.moc"
