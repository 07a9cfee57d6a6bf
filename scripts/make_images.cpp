// Draws the program's two embedded images with QPainter and writes them as PNG files:
//   quillmere64x64.png  the logo, 64 x 64, transparent background
//   download.png        the download symbol, 36 x 36, transparent background
// Usage: make_images OUTPUT_DIRECTORY
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRadialGradient>
#include <QTextStream>

namespace {

// Paints two fixed pictures with vector shapes and stores them as PNG files in a directory given
// on the command line. Each drawing function starts from a cleared square canvas, paints back to
// front so that later shapes cover earlier ones, and returns the finished image by value. The
// entry point draws and saves them one after the other and reports the outcome as its exit code.
QImage blankImage(int side) {
    QImage image(side, side, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so without this fill the areas no shape covers
    // would show garbage.
    image.fill(Qt::transparent);
    return image;
}

// An envelope seen from the front with a quill pen lying across it.
QImage drawLogo() {
    QImage image = blankImage(64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Round badge.
    QRadialGradient badge(QPointF(26, 22), 40);
    badge.setColorAt(0.0, QColor(0x4f, 0x9d, 0xe8));
    badge.setColorAt(1.0, QColor(0x1c, 0x4f, 0x99));
    p.setPen(QPen(QColor(0x12, 0x35, 0x6b), 2));
    p.setBrush(badge);
    p.drawEllipse(QRectF(3, 3, 58, 58));

    // Envelope body.
    const QRectF envelope(13, 21, 38, 26);
    p.setPen(QPen(QColor(0x8a, 0x99, 0xa8), 1.5));
    QLinearGradient paper(envelope.topLeft(), envelope.bottomLeft());
    paper.setColorAt(0.0, QColor(0xff, 0xff, 0xff));
    paper.setColorAt(1.0, QColor(0xe4, 0xea, 0xf0));
    p.setBrush(paper);
    p.drawRoundedRect(envelope, 2, 2);

    // Envelope flap.
    QPainterPath flap;
    // QRectF edges are exact sums, so right() is 13 + 38 = 51 and the flap runs (14, 22), (32,
    // 36), (50, 22).
    flap.moveTo(envelope.left() + 1, envelope.top() + 1);
    flap.lineTo(envelope.center().x(), envelope.top() + 15);
    flap.lineTo(envelope.right() - 1, envelope.top() + 1);
    // Filling a path closes it implicitly, so the paper brush would otherwise paint the flap's
    // triangle.
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);

    // Quill: a feather vane along a diagonal shaft, the nib near the lower left.
    p.save();
    // Translating before rotating makes the canvas centre the pivot: local (0, 34) lands near (56,
    // 56). Everything up to restore(), gradient included, uses these local coordinates.
    p.translate(32, 32);
    p.rotate(-45);
    QPainterPath vane;
    vane.moveTo(-4, 26);
    vane.cubicTo(-10, 10, -9, -14, 0, -28);
    vane.cubicTo(8, -14, 9, 10, 4, 26);
    vane.closeSubpath();
    QLinearGradient feather(QPointF(-9, 0), QPointF(9, 0));
    feather.setColorAt(0.0, QColor(0xf6, 0xc3, 0x4a));
    feather.setColorAt(1.0, QColor(0xd9, 0x8a, 0x1c));
    p.setPen(QPen(QColor(0x8c, 0x52, 0x0c), 1.2));
    p.setBrush(feather);
    p.drawPath(vane);
    p.setPen(QPen(QColor(0x6b, 0x3d, 0x08), 1.4));
    p.drawLine(QPointF(0, -24), QPointF(0, 30));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x33, 0x33, 0x33));
    QPainterPath nib;
    nib.moveTo(-2, 28);
    nib.lineTo(0, 34);
    nib.lineTo(2, 28);
    nib.closeSubpath();
    p.drawPath(nib);
    p.restore();

    // Ends painting while the image is still in place, before it is handed to the caller.
    p.end();
    return image;
}

// A downward arrow over a tray.
QImage drawDownload() {
    QImage image = blankImage(36);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath arrow;
    arrow.moveTo(14, 3);
    arrow.lineTo(22, 3);
    arrow.lineTo(22, 14);
    arrow.lineTo(28, 14);
    arrow.lineTo(18, 25);
    arrow.lineTo(8, 14);
    arrow.lineTo(14, 14);
    arrow.closeSubpath();
    QLinearGradient green(QPointF(0, 3), QPointF(0, 25));
    green.setColorAt(0.0, QColor(0x6c, 0xd0, 0x5a));
    green.setColorAt(1.0, QColor(0x2e, 0x8b, 0x2a));
    p.setPen(QPen(QColor(0x1f, 0x61, 0x1c), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(green);
    p.drawPath(arrow);

    QPainterPath tray;
    tray.moveTo(4, 22);
    tray.lineTo(4, 32);
    tray.lineTo(32, 32);
    tray.lineTo(32, 22);
    p.setPen(QPen(QColor(0x45, 0x55, 0x66), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The arrow's tip at y = 25 reaches below the tray's top at y = 22, so a filled tray would
    // cover it.
    p.setBrush(Qt::NoBrush);
    p.drawPath(tray);

    p.end();
    return image;
}

} // namespace

int main(int argc, char* argv[]) {
    // Qt removes the options it recognises, such as -platform offscreen, from argc and argv, so
    // this must precede the argument count check.
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);
    if (argc != 2) {
        err << "usage: make_images OUTPUT_DIRECTORY\n";
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // Saving does not create the directory, so a missing one fails here. A failed first save skips
    // the second; a failed second leaves the first file in place.
    if (!drawLogo().save(out.filePath(QStringLiteral("quillmere64x64.png")), "PNG") ||
        !drawDownload().save(out.filePath(QStringLiteral("download.png")), "PNG")) {
        err << "cannot write the images into " << out.path() << "\n";
        return 1;
    }
    return 0;
}
