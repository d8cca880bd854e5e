// Draws the guestbook's navigation icons and writes them as GIF files.
//
//   g++ -std=c++20 -O2 -o make_icons tools/make_icons.cpp && ./make_icons icon
//
// Each icon is drawn at three times its size on the page (the templates'
// style shows it at 72 by 24 CSS pixels), letters and arrows as smooth
// strokes, so that it is sharp on a screen of three device pixels to the CSS
// pixel.
//
// The icons in icon/ are this program's output; run it again after changing a
// label or a colour. It needs nothing beyond the standard library: the GIF89a
// writer (global palette, one image, LZW-compressed data, optional transparent
// colour) is below. The output is the same byte for byte on every run.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    auto operator<=>(const Rgb&) const = default;
};

Rgb hex(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

Rgb mix(Rgb a, Rgb b, double t) {
    auto m = [t](std::uint8_t x, std::uint8_t y) {
        return static_cast<std::uint8_t>(std::lround(x + (y - x) * t));
    };
    return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

// An RGB picture in which any pixel may be transparent.
struct Canvas {
    int w, h;
    std::vector<Rgb> px;
    std::vector<bool> opaque;

    Canvas(int width, int height) : w(width), h(height), px(w * h), opaque(w * h, false) {}

    void set(int x, int y, Rgb c) {
        if (x < 0 || y < 0 || x >= w || y >= h) return;
        px[y * w + x] = c;
        opaque[y * w + x] = true;
    }
};

// ---------------------------------------------------------------- GIF writer

class BitWriter {
public:
    void put(unsigned code, int bits) {
        acc_ |= static_cast<std::uint32_t>(code) << nbits_;
        nbits_ += bits;
        while (nbits_ >= 8) {
            bytes.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            nbits_ -= 8;
        }
    }
    void flush() {
        if (nbits_ > 0) bytes.push_back(static_cast<std::uint8_t>(acc_));
        acc_ = 0;
        nbits_ = 0;
    }
    std::vector<std::uint8_t> bytes;

private:
    std::uint32_t acc_ = 0;
    int nbits_ = 0;
};

// Variable-length-code LZW as GIF uses it: codes start one bit wider than the
// minimum code size, grow up to 12 bits, and a clear code restarts the table
// when it is full.
std::vector<std::uint8_t> lzw(const std::vector<std::uint8_t>& indices, int min_size) {
    const unsigned clear = 1u << min_size, end = clear + 1;
    BitWriter out;
    std::unordered_map<std::uint32_t, unsigned> table;
    int width = min_size + 1;
    unsigned last = end;  // highest code in use
    auto reset = [&] {
        table.clear();
        width = min_size + 1;
        last = end;
    };
    out.put(clear, width);
    if (indices.empty()) {
        out.put(end, width);
        out.flush();
        return out.bytes;
    }
    unsigned prefix = indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
        std::uint32_t key = (prefix << 8) | indices[i];
        if (auto it = table.find(key); it != table.end()) {
            prefix = it->second;
            continue;
        }
        out.put(prefix, width);
        table.emplace(key, ++last);
        if (last >= (1u << width) && width < 12) ++width;
        if (last == 4095) {
            out.put(clear, width);
            reset();
        }
        prefix = indices[i];
    }
    out.put(prefix, width);
    out.put(end, width);
    out.flush();
    return out.bytes;
}

void put16(std::vector<std::uint8_t>& v, int n) {
    v.push_back(static_cast<std::uint8_t>(n & 0xff));
    v.push_back(static_cast<std::uint8_t>(n >> 8));
}

std::vector<std::uint8_t> encode_gif(const Canvas& c) {
    // Palette: the transparent slot (when needed) first, then the colours in
    // a fixed order so that the output does not depend on drawing order.
    bool transparent = std::find(c.opaque.begin(), c.opaque.end(), false) != c.opaque.end();
    // The smooth edges make more colours than a palette holds: each channel
    // is rounded to coarser steps until they fit (the same steps for every
    // icon of a run's drawing, so the output stays the same).
    std::map<Rgb, int> colours;
    std::vector<Rgb> px = c.px;
    for (int step = 1;; step *= 2) {
        colours.clear();
        auto round = [step](std::uint8_t v) {
            return static_cast<std::uint8_t>(std::min(255, (v + step / 2) / step * step));
        };
        for (int i = 0; i < c.w * c.h; ++i) {
            px[i] = {round(c.px[i].r), round(c.px[i].g), round(c.px[i].b)};
            if (c.opaque[i]) colours.emplace(px[i], 0);
        }
        if (colours.size() + (transparent ? 1 : 0) <= 256) break;
    }
    std::vector<Rgb> palette;
    if (transparent) palette.push_back(hex(0xffffff));
    for (auto& [rgb, index] : colours) {
        index = static_cast<int>(palette.size());
        palette.push_back(rgb);
    }
    if (palette.size() > 256) throw std::runtime_error("more than 256 colours");
    int bits = 1;
    while ((1u << bits) < palette.size()) ++bits;
    palette.resize(1u << bits);

    std::vector<std::uint8_t> indices(c.w * c.h);
    for (int i = 0; i < c.w * c.h; ++i)
        indices[i] = c.opaque[i] ? static_cast<std::uint8_t>(colours[px[i]]) : 0;

    std::vector<std::uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
    put16(g, c.w);
    put16(g, c.h);
    g.push_back(static_cast<std::uint8_t>(0x80 | ((bits - 1) << 4) | (bits - 1)));
    g.push_back(0);  // background colour index
    g.push_back(0);  // pixel aspect ratio: not given
    for (const Rgb& p : palette) g.insert(g.end(), {p.r, p.g, p.b});
    if (transparent) {
        // Graphic control extension: no delay, colour 0 is transparent.
        g.insert(g.end(), {0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00});
    }
    g.push_back(0x2c);  // image descriptor: the whole screen, no local palette
    put16(g, 0);
    put16(g, 0);
    put16(g, c.w);
    put16(g, c.h);
    g.push_back(0);
    const int min_size = std::max(2, bits);
    g.push_back(static_cast<std::uint8_t>(min_size));
    std::vector<std::uint8_t> data = lzw(indices, min_size);
    for (std::size_t pos = 0; pos < data.size(); pos += 255) {
        std::size_t n = std::min<std::size_t>(255, data.size() - pos);
        g.push_back(static_cast<std::uint8_t>(n));
        g.insert(g.end(), data.begin() + pos, data.begin() + pos + n);
    }
    g.push_back(0);     // end of image data
    g.push_back(0x3b);  // trailer
    return g;
}

// ---------------------------------------------------------------- drawing

// The icons are drawn at three times the size the pages show them at (72 by
// 24 CSS pixels, set by the templates' style), so that a screen of three
// device pixels to the CSS pixel shows every pixel of them: sharp edges.
constexpr int kScale = 3;
constexpr int kWidth = 72 * kScale, kHeight = 24 * kScale;

struct Point {
    double x, y;
};

// The capital letters the labels use, as strokes on a grid 4 wide and 6 high
// (y downwards): each a list of polylines.
using Glyph = std::vector<std::vector<Point>>;
const std::map<char, Glyph> kGlyphs = {
    {'A', {{{0, 6}, {2, 0}, {4, 6}}, {{0.7, 4}, {3.3, 4}}}},
    {'B', {{{0, 3}, {0, 0}, {2.9, 0}, {3.7, 0.7}, {3.7, 2.3}, {2.9, 3}, {0, 3}, {0, 6}, {3, 6}, {4, 5.2},
            {4, 3.8}, {3, 3}}}},
    {'C', {{{4, 1}, {3, 0}, {1, 0}, {0, 1}, {0, 5}, {1, 6}, {3, 6}, {4, 5}}}},
    {'D', {{{0, 0}, {0, 6}, {2.4, 6}, {4, 4.4}, {4, 1.6}, {2.4, 0}, {0, 0}}}},
    {'E', {{{4, 0}, {0, 0}, {0, 6}, {4, 6}}, {{0, 3}, {3.2, 3}}}},
    {'H', {{{0, 0}, {0, 6}}, {{4, 0}, {4, 6}}, {{0, 3}, {4, 3}}}},
    {'I', {{{1, 0}, {3, 0}}, {{2, 0}, {2, 6}}, {{1, 6}, {3, 6}}}},
    {'K', {{{0, 0}, {0, 6}}, {{4, 0}, {0, 4.2}}, {{1.4, 2.8}, {4, 6}}}},
    {'L', {{{0, 0}, {0, 6}, {4, 6}}}},
    {'M', {{{0, 6}, {0, 0}, {2, 3.6}, {4, 0}, {4, 6}}}},
    {'N', {{{0, 6}, {0, 0}, {4, 6}, {4, 0}}}},
    {'O', {{{1, 0}, {3, 0}, {4, 1}, {4, 5}, {3, 6}, {1, 6}, {0, 5}, {0, 1}, {1, 0}}}},
    {'P', {{{0, 6}, {0, 0}, {3, 0}, {4, 0.9}, {4, 2.1}, {3, 3}, {0, 3}}}},
    {'R', {{{0, 6}, {0, 0}, {3, 0}, {4, 0.9}, {4, 2.1}, {3, 3}, {0, 3}}, {{2, 3}, {4, 6}}}},
    {'S', {{{4, 0.9}, {3, 0}, {1, 0}, {0, 0.9}, {0, 2.1}, {1, 3}, {3, 3}, {4, 3.9}, {4, 5.1}, {3, 6}, {1, 6},
            {0, 5.1}}}},
    {'T', {{{0, 0}, {4, 0}}, {{2, 0}, {2, 6}}}},
    {'U', {{{0, 0}, {0, 5}, {1, 6}, {3, 6}, {4, 5}, {4, 0}}}},
    {'W', {{{0, 0}, {1, 6}, {2, 2.4}, {3, 6}, {4, 0}}}},
};

// A shape drawn by coverage: the share of a pixel's samples inside it.
using Shape = std::function<bool(double x, double y)>;

// Paints `colour` over the canvas where `inside` covers it, each pixel
// blended by its coverage of 4x4 samples (the edges smooth against what is
// drawn below them).
void paint(Canvas& c, const Shape& inside, Rgb colour) {
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
            int hits = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx)
                    if (inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4)) ++hits;
            if (hits == 0 || !c.opaque[y * c.w + x]) continue;
            c.px[y * c.w + x] = mix(c.px[y * c.w + x], colour, hits / 16.0);
        }
}

double segment_distance(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// The glyphs' grid unit in pixels, the stroke's half width, the letter gap.
constexpr double kUnit = 5.4 * kScale / 3, kHalfStroke = 0.9 * kScale, kGap = 2.4 * kUnit;

double text_width(std::string_view s) { return s.empty() ? 0 : s.size() * 4 * kUnit + (s.size() - 1) * kGap; }

// The label's strokes with their top left corner at (x, y).
Shape text_shape(std::string_view s, double x, double y) {
    std::vector<std::pair<Point, Point>> segments;
    for (char ch : s) {
        for (const auto& line : kGlyphs.at(ch))
            for (std::size_t i = 1; i < line.size(); ++i)
                segments.push_back({{x + line[i - 1].x * kUnit, y + line[i - 1].y * kUnit},
                                    {x + line[i].x * kUnit, y + line[i].y * kUnit}});
        x += 4 * kUnit + kGap;
    }
    return [segments](double px, double py) {
        for (const auto& [a, b] : segments)
            if (segment_distance({px, py}, a, b) <= kHalfStroke) return true;
        return false;
    };
}

enum class Arrow { None, Left, Up, Down };

// A filled triangle in a box of 6 by 6 grid units at (x, y).
constexpr double kArrowSize = 6 * kUnit;

Shape arrow_shape(Arrow a, double x, double y) {
    Point p[3];
    const double s = kArrowSize;
    if (a == Arrow::Up) p[0] = {x + s / 2, y}, p[1] = {x + s, y + s}, p[2] = {x, y + s};
    if (a == Arrow::Down) p[0] = {x, y}, p[1] = {x + s, y}, p[2] = {x + s / 2, y + s};
    if (a == Arrow::Left) p[0] = {x, y + s / 2}, p[1] = {x + s, y}, p[2] = {x + s, y + s};
    return [p](double px, double py) {
        auto side = [&](Point u, Point v) { return (v.x - u.x) * (py - u.y) - (v.y - u.y) * (px - u.x); };
        const double d1 = side(p[0], p[1]), d2 = side(p[1], p[2]), d3 = side(p[2], p[0]);
        return (d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0);
    };
}

struct Theme {
    Rgb top, bottom, border, text, shadow;
};

// Whether the point lies in a w x h rectangle with corners of radius r, the
// rectangle inset by `inset` on every side.
bool in_rounded(double px, double py, int w, int h, double r, double inset) {
    double left = inset, top = inset, right = w - inset, bottom = h - inset;
    if (px < left || px > right || py < top || py > bottom) return false;
    double cx = std::clamp(px, left + r, right - r);
    double cy = std::clamp(py, top + r, bottom - r);
    return std::hypot(px - cx, py - cy) <= r;
}

Canvas button(std::string_view label, Arrow arrow, const Theme& t) {
    const int w = kWidth, h = kHeight;
    const double radius = 4.5 * kScale, rim = 1.0 * kScale;
    Canvas c(w, h);
    // The face (its corners transparent: the page shows through), a light
    // top edge, then the rim drawn over it with smooth edges.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (in_rounded(x + 0.5, y + 0.5, w, h, radius, 0))
                c.set(x, y, y < rim + kScale ? mix(t.top, hex(0xffffff), 0.35)
                                             : mix(t.top, t.bottom, double(y - rim) / (h - 2 * rim)));
    paint(c, [&](double x, double y) { return !in_rounded(x, y, w, h, radius - rim, rim); }, t.border);
    const double content = text_width(label) + (arrow == Arrow::None ? 0 : kArrowSize + 2.5 * kUnit);
    double x = (w - content) / 2, y = (h - 6 * kUnit) / 2;
    const double drop = 0.6 * kScale;  // the shadow's offset
    if (arrow != Arrow::None) {
        paint(c, arrow_shape(arrow, x + drop, y + drop), t.shadow);
        paint(c, arrow_shape(arrow, x, y), t.text);
        x += kArrowSize + 2.5 * kUnit;
    }
    paint(c, text_shape(label, x + drop, y + drop), t.shadow);
    paint(c, text_shape(label, x, y), t.text);
    return c;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_icons OUTPUT-DIRECTORY\n";
        return 2;
    }
    const std::string dir = argv[1];
    const Rgb white = hex(0xffffff);
    const Theme blue{hex(0x7b9cc4), hex(0x36598a), hex(0x24416a), white, hex(0x1c3354)};
    const Theme green{hex(0x79b873), hex(0x3b7a36), hex(0x285824), white, hex(0x1f451c)};
    const Theme red{hex(0xd9786c), hex(0xa4392e), hex(0x72231c), white, hex(0x5a1a15)};
    // The admin icon sits on the black bar of the list page: a lighter rim.
    const Theme slate{hex(0x9aa1ad), hex(0x525966), hex(0xc9ced6), white, hex(0x30343c)};

    struct Icon {
        const char* file;
        const char* label;
        Arrow arrow;
        const Theme& theme;
    };
    const Icon icons[] = {
        {"admin.gif", "ADMIN", Arrow::None, slate}, {"home.gif", "HOME", Arrow::None, blue},
        {"back.gif", "BACK", Arrow::Left, blue},    {"help.gif", "HELP", Arrow::None, blue},
        {"up.gif", "UP", Arrow::Up, blue},          {"down.gif", "DOWN", Arrow::Down, blue},
        {"write.gif", "WRITE", Arrow::None, green}, {"delete.gif", "DEL", Arrow::None, red},
        {"list.gif", "LIST", Arrow::None, blue},
    };
    try {
        for (const Icon& i : icons)
            write_file(dir + "/" + i.file, encode_gif(button(i.label, i.arrow, i.theme)));
        // The article separator: one grey pixel, stretched by the page.
        Canvas line(1, 1);
        line.set(0, 0, hex(0xc0c0c0));
        write_file(dir + "/line.gif", encode_gif(line));
    } catch (const std::exception& e) {
        std::cerr << "make_icons: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
