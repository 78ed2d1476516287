/*
 * Plays many simulated drives, each with lane spacing, shadowing, loss and approach side derived
 * from a stream number and the drive's index, and judges each one. A drive is right when the entry
 * and exit gates were both reported at the drive's own lanes while the car was waiting at the
 * barrier. runSweep plays the drives in-process, or splits them across forked workers that send
 * one text record per drive back over pipes. count folds each judged drive into SweepFigures, and
 * printSweep prints the drives that were not right, the share of each verdict, the barrier-wait
 * percentiles and the closest call. The same stream and index always give the same drive.
 */
#include "examples/carpark_drive/DriveSweep.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "examples/carpark_drive/DriveProgram.h"
#include "examples/carpark_drive/GateRule.h"

namespace carparkdrive {

using CarParkDrive = velmora::SimCarParkDrive;
using DriveNoise = velmora::SimDriveNoise;

namespace {

// A double as exact hexadecimal text ("1.8p+1", "-0p+0", "inf") and back, the same in every
// locale: fmt's "{:a}" and strtod follow the locale's decimal point.
std::string exactText(double value) {
  char text[64];
  // Hex format lets the parent read back the same double that the child wrote.
  return std::string(text, std::to_chars(text, text + sizeof text, value, std::chars_format::hex).ptr);
}

double exactDouble(std::string_view text) {
  double value = 0;
  // If parsing fails, from_chars leaves value untouched, so the result is 0.
  std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::hex);
  return value;
}

// One drive's seed for its parameters: the stream and the drive's number mixed (SplitMix64),
// so that neighbouring drives' parameters are unrelated.
std::uint64_t mix(std::uint64_t stream, std::uint64_t index) {
  // The result depends only on stream and index, which is what lets a worker process play a drive
  // identically to the single-process path.
  std::uint64_t z = stream * 0x9E3779B97F4A7C15ULL + index + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The enum's character is the first byte of each record a worker writes, and the parent casts it
// back.
enum class Verdict : char { Right = 'R', NotDecided = 'N', NotAtBarrier = 'T', WrongLane = 'W' };

struct Played {
  Verdict verdict;
  std::uint64_t index;
  std::optional<double> wrongLaneEvidence;
  std::string line;
  // From stopping at the barrier to the gate's report, for a gate at the drive's lane
  // reported while the car stood there.
  std::optional<double> entryWait, exitWait;
};

// Both ends are inclusive, and an absent time is never inside the wait.
bool during(const CarParkDrive::Wait& wait, std::optional<double> t) { return t && *t >= wait.from && *t <= wait.to; }

Played play(std::uint64_t stream, std::uint64_t index, const SweepLanes& lanes, std::FILE* devNull) {
  DriveArgs args;
  args.drive = sweepDrive(stream, index);
  args.drive.entryLanes = lanes.entry;
  args.drive.exitLanes = lanes.exit;
  // The drive's own story goes to devNull; only the outcome is used.
  const auto outcome = runDrive(args, devNull, "sweep");
  const auto& waits = outcome.barrierWaits;
  Verdict verdict = Verdict::NotDecided;
  // If the car never entered, enteredAt is empty, so the comparison with the drive's lane is
  // false.
  const bool entryLane = outcome.enteredAt == CarParkDrive::entryLane(args.drive);
  const bool exitLane = outcome.exitedAt == CarParkDrive::exitLane(args.drive);
  // A gate at any other lane makes the drive WrongLane, even if the other gate was right.
  if ((outcome.enteredAt && !entryLane) || (outcome.exitedAt && !exitLane)) {
    verdict = Verdict::WrongLane;
  } else if (entryLane && exitLane) {
    // waits[0] is the entry barrier and waits[1] the exit barrier. Both gates at the right lanes
    // but either one outside its wait gives NotAtBarrier. Anything else stays NotDecided, such as
    // a right entry with no exit.
    verdict = during(waits[0], outcome.enteredAtSeconds) && during(waits[1], outcome.exitedAtSeconds)
                  ? Verdict::Right
                  : Verdict::NotAtBarrier;
  }
  const auto gate = [](std::optional<std::int64_t> lane, std::optional<double> t, const CarParkDrive::Wait& w) {
    return lane ? fmt::format("{} at {:.0f} s (waiting {:.1f}-{:.1f} s)", *lane, *t, w.from, w.to)
                : std::string("none");
  };
  // Measured from the start of the wait: for a wait of 40.0 to 55.0 s and a gate at 43.5 s, the
  // wait is 3.5 s.
  const auto waited = [](bool rightLane, std::optional<double> t, const CarParkDrive::Wait& w) {
    return rightLane && during(w, t) ? std::optional<double>(*t - w.from) : std::nullopt;
  };
  return {verdict, index, outcome.wrongLaneEvidence,
          fmt::format("drive {} seed {} spacing {:.2f} m shadowing {:.2f} dB loss {:.0f} % approach {}: entry {}, exit {}",
                      index, args.drive.seed, args.drive.laneSpacing, args.drive.shadowingDb, 100 * args.drive.lossRate,
                      args.drive.approachSide < 0 ? "low" : args.drive.approachSide > 0 ? "high" : "straight",
                      gate(outcome.enteredAt, outcome.enteredAtSeconds, waits[0]),
                      gate(outcome.exitedAt, outcome.exitedAtSeconds, waits[1])),
          waited(entryLane, outcome.enteredAtSeconds, waits[0]), waited(exitLane, outcome.exitedAtSeconds, waits[1])};
}

void count(SweepFigures& figures, const Played& p) {
  ++figures.drives;
  if (p.entryWait) figures.entryWaits.push_back(*p.entryWait);
  if (p.exitWait) figures.exitWaits.push_back(*p.exitWait);
  // Keeps the largest wrong-lane evidence and breaks ties by the lower drive index, so the chosen
  // drive does not depend on the order in which workers report.
  if (p.wrongLaneEvidence &&
      (!figures.closestCall || *p.wrongLaneEvidence > *figures.closestCall ||
       (*p.wrongLaneEvidence == *figures.closestCall && p.index < figures.closestCallDrive))) {
    figures.closestCall = p.wrongLaneEvidence;
    figures.closestCallDrive = p.index;
    figures.closestCallLine = p.line;
  }
  switch (p.verdict) {
    // Returns so that a right drive is not added to notRight.
    case Verdict::Right: ++figures.right; return;
    case Verdict::NotDecided: ++figures.notDecided; break;
    case Verdict::NotAtBarrier: ++figures.notAtBarrier; break;
    case Verdict::WrongLane: ++figures.wrongLane; break;
  }
  figures.notRight.push_back(fmt::format("{}: {}", p.verdict == Verdict::WrongLane     ? "wrong lane"
                                                   : p.verdict == Verdict::NotDecided ? "not decided"
                                                                                      : "not at the barrier",
                                         p.line));
}

}  // namespace

// Takes the vector by value, so sorting leaves the caller's copy alone. Nearest rank: with 10
// values, p = 90 gives rank ceil(9) = 9, the 9th smallest; p = 0 clamps to the smallest and p =
// 100 gives the largest.
std::optional<double> percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

CarParkDrive::Options sweepDrive(std::uint64_t stream, std::uint64_t index) {
  // The parameters are drawn from mix(stream, index), while the drive's own seed uses ~stream, so
  // the drive's noise is not the same sequence as its parameter draws.
  DriveNoise pick(mix(stream, index));
  CarParkDrive::Options o;
  o.seed = mix(~stream, index);
  o.laneSpacing = 3.0 + 3.0 * pick.uniform();
  o.shadowingDb = 2.0 + 3.0 * pick.uniform();
  o.lossRate = 0.1 + 0.3 * pick.uniform();
  // For u = uniform(), the side is int(3u) - 1: u below a third gives -1 (low), the middle third 0
  // (straight), the rest 1 (high), assuming u stays below 1.
  o.approachSide = static_cast<int>(3.0 * pick.uniform()) - 1;
  return o;
}

SweepFigures runSweep(std::uint64_t stream, std::uint64_t first, std::uint64_t count_, unsigned workers,
                      SweepLanes lanes) {
  SweepFigures figures;
  std::FILE* devNull = std::fopen("/dev/null", "w");
  // Without /dev/null, no drive is played and the figures come back empty.
  if (!devNull) return figures;
  if (workers <= 1) {
    for (std::uint64_t i = first; i < first + count_; ++i) count(figures, play(stream, i, lanes, devNull));
    std::fclose(devNull);
    return figures;
  }
  // Each child plays every workers-th drive and writes one line a drive: its verdict, then
  // the drive's line.
  struct Child {
    pid_t pid;
    int fd;
    std::string buffer;
  };
  std::vector<Child> children;
  for (unsigned w = 0; w < workers; ++w) {
    int fds[2];
    // A failed pipe or fork stops creating workers; the sweep goes on with the children already
    // started.
    if (::pipe(fds) != 0) break;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The child closes the read ends of earlier children that it inherited, so each pipe reaches
      // EOF only when its own child exits.
      for (const auto& c : children) ::close(c.fd);
      // With 4 workers and first 10, worker 1 plays drives 11, 15, 19 and so on.
      for (std::uint64_t i = first + w; i < first + count_; i += workers) {
        const Played p = play(stream, i, lanes, devNull);
        // The verdict, the drive's number, the closest call and the two gates' waits (each
        // exactly, or '-' for none), the line.
        const auto exact = [](std::optional<double> x) { return x ? exactText(*x) : std::string("-"); };
        std::string line = fmt::format("{}{} {} {} {} {}\n", static_cast<char>(p.verdict), p.index,
                                       exact(p.wrongLaneEvidence), exact(p.entryWait), exact(p.exitWait), p.line);
        // Loops over partial writes and retries on EINTR; any other write failure ends the child
        // with status 1.
        for (std::string_view rest = line; !rest.empty();) {
          const ssize_t n = ::write(fds[1], rest.data(), rest.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) ::_exit(1);
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      break;
    }
    children.push_back({pid, fds[0], {}});
  }
  // open[k] matches children[k]; that index is how a read finds its buffer.
  std::vector<pollfd> open;
  for (const auto& c : children) open.push_back({c.fd, POLLIN, 0});
  std::size_t left = children.size();
  while (left > 0) {
    if (::poll(open.data(), open.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t k = 0; k < open.size(); ++k) {
      // A finished pipe is marked -1, which poll also ignores.
      if (open[k].fd < 0 || open[k].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(open[k].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // EOF or a read error counts the child as finished.
      if (n <= 0) {
        ::close(open[k].fd);
        open[k].fd = -1;
        --left;
        continue;
      }
      std::string& buffer = children[k].buffer;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // A record can arrive split across reads, so bytes are buffered until a newline completes
      // one.
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        // For "R12 - 1.8p+1 - drive 12 ...", the verdict is 'R', strtoull reads 12 and stops at
        // the space, the evidence is none, the entry wait is 3.0 and the exit wait none; what
        // remains after the third field is the drive's line.
        const std::string record = buffer.substr(1, end - 1);
        std::size_t at = record.find(' ') + 1;
        const auto field = [&] {
          const auto space = record.find(' ', at);
          const std::string f = record.substr(at, space - at);
          at = space + 1;
          if (f == "-") return std::optional<double>();
          return std::optional<double>(exactDouble(f));
        };
        const auto evidence = field();
        const auto entryWait = field();
        const auto exitWait = field();
        count(figures, {static_cast<Verdict>(buffer[0]), std::strtoull(record.c_str(), nullptr, 10), evidence,
                        record.substr(at), entryWait, exitWait});
        buffer.erase(0, end + 1);
      }
    }
  }
  // Reaps every worker once all pipes have closed.
  for (const auto& c : children) ::waitpid(c.pid, nullptr, 0);
  std::fclose(devNull);
  return figures;
}

void printSweep(std::FILE* out, std::uint64_t stream, const SweepFigures& f) {
  // An empty sweep shows 0 % instead of dividing by zero.
  const auto share = [&](std::uint64_t n) { return f.drives ? 100.0 * static_cast<double>(n) / static_cast<double>(f.drives) : 0.0; };
  for (const auto& line : f.notRight) fmt::print(out, "{}\n", line);
  fmt::print(out,
             "sweep {}: {} drives: right {} ({:.2f} %), not decided {} ({:.2f} %), right lanes but not at the barrier "
             "{} ({:.2f} %), wrong lane {} ({:.2f} %)\n",
             stream, f.drives, f.right, share(f.right), f.notDecided, share(f.notDecided), f.notAtBarrier,
             share(f.notAtBarrier), f.wrongLane, share(f.wrongLane));
  const auto waits = [&](std::string_view gate, const std::vector<double>& w) {
    if (w.empty()) {
      fmt::print(out, "{} gate: none reported while the car stood at the barrier\n", gate);
      return;
    }
    // The empty case has already returned, so every percentile has a value to dereference.
    fmt::print(out,
               "{} gate: from stopping at the barrier to the report median {:.1f} s, 90th percentile {:.1f} s, 99th "
               "{:.1f} s, longest {:.1f} s ({} gates)\n",
               gate, *percentile(w, 50), *percentile(w, 90), *percentile(w, 99), *percentile(w, 100), w.size());
  };
  waits("entry", f.entryWaits);
  waits("exit", f.exitWaits);
  if (f.closestCall) {
    fmt::print(out, "closest call: a wrong lane led with {:.1f} of the {} nats a gate needs ({})\n", *f.closestCall,
               GateRule::kEvidenceNats, f.closestCallLine);
  } else {
    fmt::print(out, "closest call: no wrong lane ever led\n");
  }
}

}  // namespace carparkdrive
