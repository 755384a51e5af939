// Dialog templates as data: a window's caption, size and controls, in dialog units.
#pragma once

#include <cstdint>
#include <vector>

#include <QRect>

enum class ControlClass
{
    Static,
    Button,
    Edit,
    ListBox
};

struct ControlTemplate
{
    ControlClass cls;
    int id;            // -1 for controls nobody addresses
    int x, y, cx, cy;  // dialog units
    const char* text;  // caption; empty for none
    uint32_t style;    // WS_, BS_, ES_, LBS_, SS_ flags
    int bitmapId = 0;  // picture resource for SS_BITMAP statics
};

struct DialogTemplate
{
    int id;
    const char* caption;
    int x, y, cx, cy;  // dialog units
    uint32_t style;
    std::vector<ControlTemplate> controls;  // template order = tab order
};

// Dialog units to pixels: the base units of an 8-point sans font at 96 dpi.
constexpr int DluToPixelsX(int du)
{
    return du * 6 / 4;
}
constexpr int DluToPixelsY(int du)
{
    return du * 13 / 8;
}
inline QRect DluRectToPixels(int x, int y, int cx, int cy)
{
    const int left = DluToPixelsX(x), top = DluToPixelsY(y);
    return QRect(left, top, DluToPixelsX(x + cx) - left, DluToPixelsY(y + cy) - top);
}
