// Draws the guestbook's navigation icons and writes them as GIF files.
//
//   g++ -std=c++20 -O2 -o make_icons tools/make_icons.cpp && ./make_icons icon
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
    std::map<Rgb, int> colours;
    for (int i = 0; i < c.w * c.h; ++i)
        if (c.opaque[i]) colours.emplace(c.px[i], 0);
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
        indices[i] = c.opaque[i] ? static_cast<std::uint8_t>(colours[c.px[i]]) : 0;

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

// A 5x7 pixel font with just the letters the labels use.
const std::map<char, std::array<std::string_view, 7>> kFont = {
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"}},
};

// A letter is 5 pixels wide with one pixel between letters.
constexpr int kAdvance = 6;

int text_width(std::string_view s) { return s.empty() ? 0 : int(s.size()) * kAdvance - 1; }

void draw_text(Canvas& c, int x, int y, std::string_view s, Rgb colour) {
    for (char ch : s) {
        const auto& glyph = kFont.at(ch);
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (glyph[row][col] == '#') c.set(x + col, y + row, colour);
        x += kAdvance;
    }
}

enum class Arrow { None, Left, Up, Down };

constexpr int kArrowWidth = 7;

// A filled triangle in a 7x7 box at (x, y).
void draw_arrow(Canvas& c, int x, int y, Arrow a, Rgb colour) {
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j) {
            int d = std::abs(j - 3);  // distance from the box's middle line
            bool on = false;
            if (a == Arrow::Up) on = i >= 1 && i <= 5 && d <= i - 1;
            if (a == Arrow::Down) on = i >= 1 && i <= 5 && d <= 5 - i;
            if (a == Arrow::Left) on = j >= 1 && j <= 5 && std::abs(i - 3) <= j - 1;
            if (on) c.set(x + j, y + i, colour);
        }
}

struct Theme {
    Rgb top, bottom, border, text, shadow;
};

// Whether the pixel centre lies in a w x h rectangle with corners of radius r,
// the rectangle inset by `inset` pixels on every side.
bool in_rounded(int x, int y, int w, int h, double r, double inset) {
    double px = x + 0.5, py = y + 0.5;
    double left = inset, top = inset, right = w - inset, bottom = h - inset;
    if (px < left || px > right || py < top || py > bottom) return false;
    double cx = std::clamp(px, left + r, right - r);
    double cy = std::clamp(py, top + r, bottom - r);
    return std::hypot(px - cx, py - cy) <= r;
}

Canvas button(std::string_view label, Arrow arrow, const Theme& t) {
    const int w = 60, h = 20;
    const double radius = 3.5;
    Canvas c(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!in_rounded(x, y, w, h, radius, 0)) continue;
            if (!in_rounded(x, y, w, h, radius - 1, 1)) {
                c.set(x, y, t.border);
            } else if (y == 1) {
                c.set(x, y, mix(t.top, hex(0xffffff), 0.35));  // a light top edge
            } else {
                c.set(x, y, mix(t.top, t.bottom, double(y - 2) / (h - 4)));
            }
        }
    int content = text_width(label) + (arrow == Arrow::None ? 0 : kArrowWidth + 3);
    int x = (w - content) / 2, y = (h - 7) / 2;
    if (arrow != Arrow::None) {
        draw_arrow(c, x + 1, y + 1, arrow, t.shadow);
        draw_arrow(c, x, y, arrow, t.text);
        x += kArrowWidth + 3;
    }
    draw_text(c, x + 1, y + 1, label, t.shadow);
    draw_text(c, x, y, label, t.text);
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
