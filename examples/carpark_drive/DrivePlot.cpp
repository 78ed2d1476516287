#include "examples/carpark_drive/DrivePlot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace carparkdrive {

namespace {

constexpr double kLeft = 60, kTop = 40, kWidth = 1000, kHeight = 320;  // the signal chart
constexpr double kBandHeight = 16;                                      // one band per lane
constexpr double kTopDbm = -55, kBottomDbm = -95;
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2"};

// Whether XML 1.0 can carry the character at all: tab, line feed, carriage return and
// everything from the space on, but for the surrogates and U+FFFE, U+FFFF.
bool xmlCharacter(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The length of the well-formed UTF-8 sequence at the start of text and the character it
// encodes, or 0 when the bytes there are no such sequence (a stray continuation byte, a
// sequence cut short, an overlong form or a surrogate).
std::size_t decodeUtf8(std::string_view text, char32_t* c) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0, least = 0;
  if (lead < 0x80) {
    *c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *c = value;
  return length;
}

// Text for an SVG text node or attribute: the markup characters escaped, and what XML 1.0
// cannot carry (control characters, bytes that are not UTF-8) left out.
std::string escaped(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = decodeUtf8(text.substr(at), &c);
    if (length == 0) {
      ++at;
      continue;
    }
    if (xmlCharacter(c)) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.append(text.substr(at, length));
      }
    }
    at += length;
  }
  return out;
}

}  // namespace

void DrivePlot::look(double t, const std::vector<GateRule::LaneSignal>& lanes, std::optional<std::int64_t> leader) {
  end_ = std::max(end_, t);
  for (const auto& l : lanes) {
    const auto id = l.lane->laneId();
    if (!id) continue;
    Lane& lane = lanes_[*id];
    lane.type = l.lane->laneType().value_or(0);
    lane.minRSSI = l.lane->getMinRSSI();
    lane.points.push_back({t, l.reading, l.signal});
  }
  if (leader_.empty() || leader_.back().second != leader) leader_.emplace_back(t, leader);
}

void DrivePlot::closestLane(double t, std::optional<std::int64_t> laneId) {
  end_ = std::max(end_, t);
  closest_.emplace_back(t, laneId);
}

void DrivePlot::carPark(double t, std::int64_t id, const std::string& name) {
  end_ = std::max(end_, t);
  carParks_.push_back({t, fmt::format("car park {} ({})", name, id)});
}

void DrivePlot::gate(double t, const std::string& what, std::int64_t laneId, const std::string& result) {
  end_ = std::max(end_, t);
  gates_.push_back({t, fmt::format("{} lane {}: {}", what, laneId, result)});
}

std::string DrivePlot::svg() const {
  const double span = std::max(1.0, std::ceil(end_ / 10.0) * 10.0);
  const auto x = [&](double t) { return kLeft + kWidth * t / span; };
  const auto y = [&](double dbm) {
    const double clamped = std::clamp(dbm, kBottomDbm, kTopDbm);
    return kTop + kHeight * (kTopDbm - clamped) / (kTopDbm - kBottomDbm);
  };
  std::map<std::int64_t, std::string> colour;
  std::map<std::int64_t, double> band;  // the y of each lane's band below the chart
  std::size_t n = 0;
  for (const auto& [id, lane] : lanes_) {
    colour[id] = kColours[n % std::size(kColours)];
    band[id] = kTop + kHeight + 40 + kBandHeight * static_cast<double>(n);
    ++n;
  }
  const double bandsEnd = kTop + kHeight + 40 + kBandHeight * static_cast<double>(std::max<std::size_t>(n, 1));
  const double legendTop = bandsEnd + 30;
  const double height = legendTop + 20 * static_cast<double>(n + 2) + 20;

  std::string s;
  s += fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{:.0f}\" height=\"{:.0f}\" font-family=\"sans-serif\" "
      "font-size=\"11\">\n",
      kLeft + kWidth + 220, height);
  s += "<title>car-park drive: lane signals and gate decisions</title>\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  // Axes: dBm on the left, virtual seconds along the bottom.
  s += "<g class=\"axes\" stroke=\"#ccc\">\n";
  for (double d = kTopDbm; d >= kBottomDbm; d -= 5) {
    s += fmt::format("<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>\n", kLeft, y(d), kLeft + kWidth, y(d));
    s += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" stroke=\"none\" fill=\"#444\" text-anchor=\"end\">{:.0f} dBm</text>\n",
                     kLeft - 4, y(d) + 4, d);
  }
  for (double t = 0; t <= span; t += 10) {
    s += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" stroke=\"none\" fill=\"#444\" text-anchor=\"middle\">{:.0f} s</text>\n",
                     x(t), kTop + kHeight + 14, t);
  }
  s += "</g>\n";

  // Each lane: its minimum (dashed), its readings (dots) and its mean (a line, broken where
  // the lane was not heard).
  for (const auto& [id, lane] : lanes_) {
    const std::string& c = colour.at(id);
    s += fmt::format("<g class=\"lane\" data-lane=\"{}\" data-type=\"{}\" data-min-rssi=\"{}\">\n", id, lane.type,
                     lane.minRSSI);
    s += fmt::format(
        "<line class=\"min-rssi\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\" "
        "stroke-dasharray=\"4 4\"/>\n",
        kLeft, y(static_cast<double>(lane.minRSSI)), kLeft + kWidth, y(static_cast<double>(lane.minRSSI)), c);
    std::string path;
    bool pen = false;
    for (const auto& p : lane.points) {
      if (p.reading) {
        s += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"1.6\" fill=\"{}\"/>\n", x(p.t), y(*p.reading), c);
      }
      if (p.signal) {
        path += fmt::format("{}{:.1f},{:.1f} ", pen ? "L" : "M", x(p.t), y(*p.signal));
        pen = true;
      } else {
        pen = false;
      }
    }
    if (!path.empty()) s += fmt::format("<path d=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\"/>\n", path, c);
    s += "</g>\n";
  }

  // Below the chart, one band per lane: where lane detection held it closest (thin) and where
  // the gate rule held it leading (thick).
  const auto bands = [&](const std::vector<std::pair<double, std::optional<std::int64_t>>>& changes,
                         const char* cls, double thickness, double offset) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const auto& [from, id] = changes[i];
      if (!id || !band.contains(*id)) continue;
      const double to = i + 1 < changes.size() ? changes[i + 1].first : end_;
      s += fmt::format(
          "<rect class=\"{}\" data-lane=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" "
          "fill=\"{}\"/>\n",
          cls, *id, x(from), band.at(*id) + offset, std::max(1.0, x(to) - x(from)), thickness, colour.at(*id));
    }
  };
  for (const auto& [id, y0] : band) {
    s += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"end\">lane {}</text>\n", kLeft - 4, y0 + 11, id);
  }
  bands(closest_, "closest", 3, 2);
  bands(leader_, "leader", 7, 6);

  // Car-park changes and gate decisions: vertical lines over the whole picture.
  const auto marks = [&](const std::vector<Mark>& list, const char* cls, const char* stroke) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& m = list[i];
      s += fmt::format(
          "<g class=\"{}\"><line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\"/>"
          "<text x=\"{:.1f}\" y=\"{:.1f}\" fill=\"{}\">{}</text></g>\n",
          cls, x(m.t), kTop - 10, x(m.t), bandsEnd, stroke, x(m.t) + 3, kTop - 14 + 12.0 * static_cast<double>(i % 2),
          stroke, escaped(m.text));
    }
  };
  marks(carParks_, "carpark", "#777");
  marks(gates_, "decision", "#000");

  // The legend.
  double ly = legendTop;
  s += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\">dots: a lane's readings at each look; line: the mean the gate rule "
                   "ranks; dashed: the lane's minimum RSSI. Bands: thin, lane detection's closest lane; thick, the "
                   "lane leading at the gate</text>\n",
                   kLeft, ly);
  for (const auto& [id, lane] : lanes_) {
    ly += 20;
    s += fmt::format("<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"12\" height=\"12\" fill=\"{}\"/>", kLeft, ly - 10,
                     colour.at(id));
    s += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\">lane {} ({} lane, minimum {} dBm)</text>\n", kLeft + 18, ly, id,
                     lane.type == 1 ? "entry" : lane.type == 2 ? "exit" : "other", lane.minRSSI);
  }
  s += "</svg>\n";
  return s;
}

}  // namespace carparkdrive
