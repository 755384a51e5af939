// Draws the application's pictures: star fields with painted labels, the About
// logo and the icons. The same seed gives the same stars, so the pictures come out
// the same on every build.
//
// usage: make_pictures OUTPUT_DIR

#include "framework/window/DialogTemplate.h"
#include "res/Templates.h"
#include "res/resource.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// A small fixed generator (xorshift32), so the stars do not depend on the library.
class Stars
{
public:
    // Zero is replaced because xorshift cannot leave it: every shift of zero is zero, and all the
    // stars would fall on one spot.
    explicit Stars(uint32_t seed)
        : m_state(seed ? seed : 1)
    {}
    // The shifts and their order fix the whole sequence, so changing one changes every star field.
    // From state 1 the steps give 8193, 8193 and 270369, which is the first number returned.
    uint32_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    // A number from 0 to n - 1, for which n has to be positive: 270369 below 14 gives 1.
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }

private:
    uint32_t m_state;
};

const QColor kDeepBlue(8, 14, 52);
const QColor kNightBlue(20, 34, 96);

QImage StarField(int width, int height, uint32_t seed)
{
    QImage image(width, height, QImage::Format_RGB888);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0, kNightBlue);
    sky.setColorAt(1, kDeepBlue);
    p.fillRect(image.rect(), sky);
    Stars rng(seed);
    // One star to 180 pixels, rounded down: 721 by 480 gives 1922.
    const int count = width * height / 180;
    for (int i = 0; i < count; ++i)
    {
        // The draws from rng have to keep their order (x, y, brightness, size), or the same seed
        // gives another picture.
        const int x = rng.Below(width), y = rng.Below(height);
        // From 110 to 255. Blue is 30 higher but capped: 240 gives the colour (240, 240, 255).
        const int bright = 110 + rng.Below(146);
        const QColor star(bright, bright, std::min(255, bright + 30));
        // About one star in fourteen is a small disc instead of a single pixel; the added 0.5 puts
        // its centre in the middle of the pixel.
        if (rng.Below(14) == 0)
        {
            p.setPen(Qt::NoPen);
            p.setBrush(star);
            p.drawEllipse(QPointF(x + 0.5, y + 0.5), 1.3, 1.3);
        }
        else
        {
            image.setPixelColor(x, y, star);
        }
    }
    return image;
}

// Brightens the picture around centre. The whole image is filled, but beyond radius the gradient
// goes on with its last colour, which is fully transparent, so the stars there stay as they were.
void Glow(QImage& image, QPointF centre, double radius)
{
    QPainter p(&image);
    QRadialGradient glow(centre, radius);
    glow.setColorAt(0.0, QColor(255, 255, 255, 255));
    glow.setColorAt(0.12, QColor(255, 255, 255, 235));
    glow.setColorAt(0.35, QColor(190, 210, 255, 110));
    glow.setColorAt(1.0, QColor(120, 150, 255, 0));
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(image.rect(), glow);
}

QFont LabelFont(int pixelSize)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    // A size in pixels, not points, so the text does not grow or shrink with the screen's
    // resolution.
    font.setPixelSize(pixelSize);
    return font;
}

// Finds a control in the dialog's own template, so that what is painted follows the layout. The
// dialog id has to be one that FindDrovikDialog knows; a control id that is not in the dialog ends
// the program.
const ControlTemplate& Control(int dialogId, int controlId)
{
    const DialogTemplate* pTemplate = FindDrovikDialog(dialogId);
    for (const ControlTemplate& ct : pTemplate->controls)
        if (ct.id == controlId)
            return ct;
    std::fprintf(stderr, "no control %d in dialog %d\n", controlId, dialogId);
    std::abort();
}

// Paints text in white bold letters, level with a field and ending just before it.
void LabelBeside(QImage& image, int dialogId, int fieldId, const QString& text)
{
    const ControlTemplate& ct = Control(dialogId, fieldId);
    const QRect field = DluRectToPixels(ct.x, ct.y, ct.cx, ct.cy);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont font = LabelFont(15);
    p.setFont(font);
    p.setPen(Qt::white);
    const int width = QFontMetrics(font).horizontalAdvance(text);
    // The box is just as wide as the text and stops 8 pixels short of the field: text 120 wide
    // beside a field at x = 300 covers 172 to 292.
    const QRect box(field.left() - 8 - width, field.top(), width, field.height());
    p.drawText(box, Qt::AlignRight | Qt::AlignVCenter, text);
}

QImage RulesPicture()
{
    QImage image = StarField(442, 478, 134);
    const ControlTemplate& ok = Control(IDD_NICK_HELP, IDC_DLG_OK);
    const QRect button = DluRectToPixels(ok.x, ok.y, ok.cx, ok.cy);
    const DialogTemplate* pTemplate = FindDrovikDialog(IDD_NICK_HELP);
    // The text is centred on the dialog's width, not the picture's: the picture control is 295
    // units wide, the dialog only 219, and the part beyond is cut off.
    const int clientWidth = DluToPixelsX(pTemplate->cx);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(Qt::white);
    const QStringList lines = {QStringLiteral("Nick  name  rules:"), QStringLiteral("NO WHITE SIGNS at the begining"),
                               QStringLiteral("Maximum 10 signs")};
    // The lines share the height from 40 down to 30 pixels above the button: with the button at
    // 238, each gets (238 - 30 - 40) / 3 = 56. The 3 is the number of lines and changes with the
    // list.
    const int top = 40, step = (button.top() - 30 - top) / 3;
    for (int i = 0; i < lines.size(); ++i)
    {
        p.setFont(LabelFont(i == 0 ? 19 : 15));
        p.drawText(QRect(0, top + i * step, clientWidth, step), Qt::AlignHCenter | Qt::AlignVCenter, lines[i]);
    }
    return image;
}

QImage AboutLogo()
{
    QImage image = StarField(123, 57, 145);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The C: a ring of small stars, open on the right.
    const QPointF centre(24, 28.5);
    const double radius = 19;
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    for (int i = 0; i < 18; ++i)
    {
        // Eighteen stars have seventeen gaps, so they run from 50 to 310 degrees and leave 100
        // degrees open around the right-hand side.
        const double angle = (50.0 + i * (260.0 / 17.0)) * M_PI / 180.0;
        // The sine is subtracted because y grows downwards in an image; the ring therefore runs
        // counter-clockwise from the upper right.
        const QPointF at(centre.x() + radius * std::cos(angle), centre.y() - radius * std::sin(angle));
        QPolygonF star;
        // Ten corners, 36 degrees apart and starting at the top, lie by turns on the outer and the
        // inner radius, which makes a star of five points.
        for (int k = 0; k < 10; ++k)
        {
            const double a = k * M_PI / 5 - M_PI / 2;
            const double r = (k % 2 == 0) ? 3.2 : 1.3;
            star << QPointF(at.x() + r * std::cos(a), at.y() + r * std::sin(a));
        }
        p.drawPolygon(star);
    }
    p.setPen(Qt::white);
    p.setFont(LabelFont(34));
    // The ring's ends reach x = 24 + 19 * cos 50 + 3.2, about 39, so a word starting at 44 stays
    // clear of them.
    p.drawText(QRect(44, 0, 79, 57), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("hat"));
    return image;
}

QImage LetterIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(kDeepBlue);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::white);
    // Whole-number arithmetic: 16 gives a letter of 14 pixels, 48 one of 42.
    QFont font = LabelFont(size * 7 / 8);
    p.setFont(font);
    p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("C"));
    return image;
}

// The same letter as a scalable picture: the glyph's outline, so that the file
// needs no font on the machine that shows it.
QByteArray LetterIconSvg()
{
    // Has to agree with the width, height and viewBox written out in the text below.
    const int size = 128;
    const QFont font = LabelFont(size * 7 / 8);
    const QFontMetricsF metrics(font);
    const QString letter = QStringLiteral("C");
    // Placed as drawText centres it in the square of the pixel icons.
    const double x = (size - metrics.horizontalAdvance(letter)) / 2;
    // addText wants the baseline, not the top edge: half the spare height, then down by the
    // ascent.
    const double baseline = (size - metrics.height()) / 2 + metrics.ascent();
    QPainterPath path;
    path.addText(QPointF(x, baseline), font, letter);

    QByteArray d;
    // Two decimals with a point in every locale, as SVG needs.
    const auto number = [](double v) { return QByteArray::number(v, 'f', 2); };
    for (int i = 0; i < path.elementCount(); ++i)
    {
        const QPainterPath::Element e = path.elementAt(i);
        if (e.isMoveTo())
        {
            d += 'M' + number(e.x) + ',' + number(e.y) + ' ';
        }
        else if (e.isLineTo())
        {
            d += 'L' + number(e.x) + ',' + number(e.y) + ' ';
        }
        else if (e.isCurveTo() && i + 2 < path.elementCount())
        {
            // Qt stores a cubic curve as three elements in a row: two control points, then the end
            // point. SVG's C takes them in the same order, and the loop then skips the two already
            // used.
            const QPainterPath::Element c2 = path.elementAt(i + 1), end = path.elementAt(i + 2);
            d += 'C' + number(e.x) + ',' + number(e.y) + ' ' + number(c2.x) + ',' + number(c2.y) + ' ' + number(end.x) +
                 ',' + number(end.y) + ' ';
            i += 2;
        }
    }
    d += 'Z';
    // The background comes from kDeepBlue, whose name() is "#080e34", so this icon and the pixel
    // icons keep one colour.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"128\" height=\"128\" viewBox=\"0 0 128 128\">\n"
           "  <rect width=\"128\" height=\"128\" fill=\"" +
           kDeepBlue.name().toLatin1() +
           "\"/>\n"
           "  <path fill=\"#ffffff\" d=\"" +
           d +
           "\"/>\n"
           "</svg>\n";
}

// The flush is part of the test because write may only fill a buffer; a full disk can show up as
// late as here.
bool SaveText(const QByteArray& text, const QDir& dir, const QString& name)
{
    QFile file(dir.filePath(name));
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.flush())
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(dir.filePath(name)));
    return false;
}

QImage DocumentIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(kDeepBlue);
    QPainter p(&image);
    p.setPen(QPen(Qt::white, std::max(1, size / 10)));
    // A quarter of the size is left free on each side. At 16 the rectangle is (4, 4, 7, 7), and as
    // the outline of a QRect reaches one pixel further, it covers pixels 4 to 11.
    const int m = size / 4;
    p.drawRect(QRect(m, m, size - 2 * m - 1, size - 2 * m - 1));
    return image;
}

bool Save(const QImage& image, const QDir& dir, const QString& name)
{
    // The file format follows from the name's ending, .bmp or .png.
    if (image.save(dir.filePath(name)))
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(dir.filePath(name)));
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    // Set before the application object, which picks its platform plugin when it is built; with
    // this one no display is needed. The object itself is needed for the fonts.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: make_pictures OUTPUT_DIR\n");
        return 2;
    }
    QDir dir(QString::fromLocal8Bit(argv[1]));
    dir.mkpath(QStringLiteral("."));

    // The picture's id is also its seed, so each background has its own stars.
    QImage chat = StarField(721, 480, IDB_CHAT_BACKGROUND);
    Glow(chat, QPointF(700, 18), 240);

    QImage connect = StarField(462, 368, IDB_CONNECT_BACKGROUND);
    LabelBeside(connect, IDD_CONNECT, IDC_SERVER, QStringLiteral("Server's address:"));
    LabelBeside(connect, IDD_CONNECT, IDC_PORT, QStringLiteral("Port number:"));

    QImage changeNick = StarField(430, 479, IDB_CHANGE_NICK_BACKGROUND);
    LabelBeside(changeNick, IDD_CHANGE_NICK, IDC_NEW_NICK, QStringLiteral("Enter your new nick:"));

    QImage join = StarField(420, 310, IDB_JOIN_BACKGROUND);
    LabelBeside(join, IDD_JOIN, IDC_JOIN_NICK, QStringLiteral("Enter your nick:"));

    // The file names are the numbers under which LoadBitmap and LoadDrovikIcon ask for the
    // pictures, so a changed id needs a changed name here. The chain stops at the first failure:
    // later files are not written and the exit code is 1.
    bool ok = Save(chat, dir, QStringLiteral("131.bmp")) && Save(changeNick, dir, QStringLiteral("132.bmp")) &&
              Save(connect, dir, QStringLiteral("133.bmp")) && Save(RulesPicture(), dir, QStringLiteral("134.bmp")) &&
              Save(join, dir, QStringLiteral("144.bmp")) && Save(AboutLogo(), dir, QStringLiteral("145.bmp")) &&
              Save(LetterIcon(16), dir, QStringLiteral("128-16.png")) &&
              Save(LetterIcon(32), dir, QStringLiteral("128-32.png")) &&
              Save(LetterIcon(48), dir, QStringLiteral("128-48.png")) &&
              Save(LetterIcon(128), dir, QStringLiteral("128-128.png")) &&
              SaveText(LetterIconSvg(), dir, QStringLiteral("128.svg")) &&
              Save(DocumentIcon(16), dir, QStringLiteral("129-16.png")) &&
              Save(DocumentIcon(32), dir, QStringLiteral("129-32.png"));
    return ok ? 0 : 1;
}
