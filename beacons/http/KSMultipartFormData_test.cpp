/*
 * Tests multipart bodies built through the request serializers and through
 * KSStreamingMultipartFormData directly: the exact bytes of each kind of part, Content-Length, the
 * escaping of names and file names, failing arguments, stream bodies shorter or longer than their
 * declared length, throttled reads on a manual clock, and writing a body to a file on a virtual
 * scheduler. The helpers at the top are shared by every test: environment() feeds the serializers,
 * boundaryOf() recovers the random boundary so expected bodies can be spelled out, and drain()
 * reads a body stream to its end.
 */
#include "beacons/http/KSMultipartFormData.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "beacons/http/KSHTTPRequestSerializer.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using platform::Value;

// A minimal client environment; the single preferred language "en" is what makes the serializer
// send "Accept-Language: en;q=1".
KSClientEnvironment environment() {
  KSClientEnvironment env;
  env.preferredLanguages = {"en"};
  env.executableName = "ParkApp";
  env.shortVersion = "1";
  return env;
}

// Recovers the random boundary from the Content-Type header, so each test can build its expected
// body from it.
std::string boundaryOf(const KSURLRequest& request) {
  const std::string type = request.valueForHTTPHeaderField("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_TRUE(type.starts_with(prefix)) << type;
  return type.substr(prefix.size());
}

// Reads a stream to its end in reads of at most `chunk` bytes; throttle pauses are waited
// out on the clock.
std::string drain(KSInputStream& stream, std::size_t chunk = 7, platform::ManualClock* clock = nullptr) {
  // The stream must be opened before the first read.
  stream.open();
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  // The guard caps the loop at a million reads, so a stream that never ends cannot hang the test.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    const std::int64_t n = stream.read(buffer.data(), buffer.size());
    // Without a clock a pause cannot be waited out, so the bytes read so far are returned as they
    // are.
    if (n == KSInputStream::kPaused) {
      if (!clock) break;
      clock->advance(stream.resumeDelay());
      continue;
    }
    // Zero means the end and a negative value means an error; tests that expect an error check
    // streamStatus() afterwards.
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
  }
  return out;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The boundary is "Boundary+" followed by 16 more characters, 25 in all. A parameter value of 1 is
// written as the text "1".
TEST(KSMultipartFormData, OneFieldFixtureAndContentLength) {
  KSHTTPRequestSerializer s(environment());
  auto request = s.multipartFormRequestWithMethod("POST", "http://h/upload", *platform::json::parse(R"({"a": 1})"), nullptr);
  ASSERT_TRUE(request);
  ASSERT_TRUE(request->HTTPBodyStream);
  const std::string b = boundaryOf(*request);
  EXPECT_EQ(b.size(), std::string("Boundary+").size() + 16);
  const std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b + "--\r\n";
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(drain(*request->HTTPBodyStream), expected);
  EXPECT_EQ(request->valueForHTTPHeaderField("Accept-Language"), "en;q=1");
}

TEST(KSMultipartFormData, EveryKindOfPartInOrderAcrossSmallReads) {
  velmora::testing::TempDir dir;
  writeFile(dir.path() / "photo.png", "PNGDATA");
  writeFile(dir.path() / "notes.xyz", "x");
  const std::string photoURL = "file://" + (dir.path() / "photo.png").string();
  const std::string unknownURL = "file://" + (dir.path() / "notes.xyz").string();

  KSJSONRequestSerializer s(environment());
  platform::Dict params;
  // Parameter parts come before the parts the block adds, in the order blob, empty, list. Bytes
  // are written raw, including the NUL. A null value gives an empty body. Each array element
  // becomes its own "list[]" part.
  params.emplace("blob", platform::Bytes{0x00, 0xff});
  params.emplace("empty", platform::null);
  params.emplace("list", Value::makeArray({Value("x"), Value(2)}));
  // A stream body is read once, so each read pattern gets a request of its own.
  bool appended = false;
  const auto build = [&] {
    return s.multipartFormRequestWithMethod("PUT", "http://h/upload", Value(params), [&](KSMultipartFormData& f) {
      // The result is kept in a variable captured from outside the block, so it can be checked
      // after the request is built.
      appended = f.appendPartWithFileURL(photoURL, "photo");
      // The extension "xyz" is not in the table, so this part gets "application/octet-stream".
      EXPECT_TRUE(f.appendPartWithFileURL(unknownURL, "notes"));
      // The length 8 matches "streamed" exactly, so the part is neither cut nor failed.
      f.appendPartWithInputStream(KSInputStream::withData("streamed"), "s", "s.bin", 8, "application/x-test");
      f.appendPartWithFileData("DATA", "d", "d.txt", "text/plain");
      // A part given raw headers gets no Content-Disposition, only the headers passed in.
      f.appendPartWithHeaders({{"X-Custom", "1"}}, "raw");
    });
  };
  auto request = build();
  ASSERT_TRUE(request);
  ASSERT_TRUE(appended);
  const std::string b = boundaryOf(*request);
  // Only the first boundary has no leading CRLF. Each later one starts with the CRLF that ends the
  // previous body, and the closing one ends in "--" and a CRLF.
  const std::string open = "--" + b + "\r\n";
  const std::string next = "\r\n--" + b + "\r\n";
  const std::string expected =
      open + "Content-Disposition: form-data; name=\"blob\"\r\n\r\n" + std::string("\0\xff", 2) +
      next + "Content-Disposition: form-data; name=\"empty\"\r\n\r\n" +
      next + "Content-Disposition: form-data; name=\"list[]\"\r\n\r\nx" +
      next + "Content-Disposition: form-data; name=\"list[]\"\r\n\r\n2" +
      next + "Content-Disposition: form-data; name=\"photo\"; filename=\"photo.png\"\r\nContent-Type: image/png\r\n\r\nPNGDATA" +
      next + "Content-Disposition: form-data; name=\"notes\"; filename=\"notes.xyz\"\r\nContent-Type: application/octet-stream\r\n\r\nx" +
      next + "Content-Disposition: form-data; name=\"s\"; filename=\"s.bin\"\r\nContent-Type: application/x-test\r\n\r\nstreamed" +
      next + "Content-Disposition: form-data; name=\"d\"; filename=\"d.txt\"\r\nContent-Type: text/plain\r\n\r\nDATA" +
      next + "X-Custom: 1\r\n\r\nraw" +
      "\r\n--" + b + "--\r\n";
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(request->HTTPBodyStream->contentLength(), expected.size());
  // Reading one byte at a time crosses every part boundary in the middle of a read.
  EXPECT_EQ(drain(*request->HTTPBodyStream, 1), expected);
  // A chunk of 100000 is larger than the whole body, so that pass reads it in one go.
  for (std::size_t chunk : {7u, 64u, 100000u}) {
    auto again = build();
    ASSERT_TRUE(again);
    std::string body = drain(*again->HTTPBodyStream, chunk);
    // Each builder draws its own boundary: put the first one's in its place.
    const std::string other = boundaryOf(*again);
    // Both boundaries are 25 characters, so each replacement keeps the body's length. The search
    // resumes just past the boundary it has just written.
    for (std::size_t at = body.find(other); at != std::string::npos; at = body.find(other, at + b.size())) {
      body.replace(at, other.size(), b);
    }
    EXPECT_EQ(body, expected) << chunk;
  }
}

// A quote, CR or LF in a part's name or file name would end the quoted value early: a quote
// adds a parameter of the sender's choosing, a line break adds header lines. They are written
// escaped, as browsers write form data, so each part keeps exactly the headers it was given.
TEST(KSMultipartFormData, NamesAndFileNamesCannotAddParametersOrHeaders) {
  KSHTTPRequestSerializer s(environment());
  // The quote is in the parameter dictionary's key, so parts built from parameters are escaped as
  // well.
  auto request = s.multipartFormRequestWithMethod(
      "POST", "http://h/upload", Value::makeDict({{"a\"; filename=\"x.sh", "1"}}), [](KSMultipartFormData& f) {
        f.appendPartWithFileData("D", "f\r\nX-Injected: 1", "a\"b\r\n\r\nbody.txt", "text/plain");
        // Only the quote, CR and LF are escaped. The UTF-8 bytes and the literal "%41" are written
        // unchanged.
        f.appendPartWithInputStream(KSInputStream::withData("S"), "caf\xC3\xA9 %41", "\n.bin", 1, "x/y");
      });
  ASSERT_TRUE(request);
  const std::string b = boundaryOf(*request);
  const std::string next = "\r\n--" + b + "\r\n";
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"a%22; filename=%22x.sh\"\r\n\r\n1" + next +
      "Content-Disposition: form-data; name=\"f%0D%0AX-Injected: 1\"; filename=\"a%22b%0D%0A%0D%0Abody.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nD" + next +
      "Content-Disposition: form-data; name=\"caf\xC3\xA9 %41\"; filename=\"%0A.bin\"\r\nContent-Type: x/y\r\n\r\nS" +
      "\r\n--" + b + "--\r\n";
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(drain(*request->HTTPBodyStream), expected);
}

TEST(KSMultipartFormData, FileAndArgumentFailures) {
  velmora::testing::TempDir dir;
  // The builder is used directly, without a serializer, on an empty request.
  KSStreamingMultipartFormData f(KSURLRequest{}, KSStringEncodingUTF8);
  struct Case {
    std::string url;
    std::string text;
  };
  // Both cases report code -1000 in the serialization domain, with the same text as the
  // description and as the failure reason.
  const Case cases[] = {
      {"http://h/photo.png", "Expected URL to be a file URL"},
      {"file://" + (dir.path() / "missing.png").string(), "File URL not reachable."},
  };
  for (const Case& c : cases) {
    platform::Error error;
    EXPECT_FALSE(f.appendPartWithFileURL(c.url, "n", &error)) << c.url;
    EXPECT_EQ(error.domain, KSURLRequestSerializationErrorDomain);
    EXPECT_EQ(error.code, -1000);
    EXPECT_EQ(error.localizedDescription, c.text);
    EXPECT_EQ(error.userInfo.at(std::string(KSLocalizedFailureReasonErrorKey)), Value(c.text));
  }
  platform::Error error;
  // The URL passes the file-URL checks but names a folder, so the error comes from the stream
  // domain instead.
  EXPECT_FALSE(f.appendPartWithFileURL("file://" + dir.path().string(), "n", "dir", "text/plain", &error));
  EXPECT_EQ(error.domain, KSStreamErrorDomain);  // a folder has no file size

  // An empty name or a null stream is logged as an invalid parameter and adds no part; the file
  // variant also returns false.
  platform::LogCapture capture;
  EXPECT_FALSE(f.appendPartWithFileURL("file:///x", "", "x", "text/plain"));
  f.appendPartWithFormData("v", "");
  f.appendPartWithInputStream(nullptr, "n", "f", 1, "text/plain");
  EXPECT_EQ(capture.count("Invalid parameter not satisfying: name"), 2u);
  EXPECT_EQ(capture.count("Invalid parameter not satisfying: inputStream"), 1u);
  EXPECT_TRUE(f.bodyStream()->empty());

  KSHTTPRequestSerializer s(environment());
  // The methods GET, lowercase "head" and the empty string are each refused for a multipart
  // request with code -1000.
  for (const char* method : {"GET", "head", ""}) {
    platform::Error failed;
    EXPECT_FALSE(s.multipartFormRequestWithMethod(method, "http://h/p", Value(), nullptr, &failed)) << method;
    EXPECT_EQ(failed.code, -1000) << method;
  }
  // No parts: the base request, as the serializer builds it without parameters.
  auto plain = KSJSONRequestSerializer(environment()).multipartFormRequestWithMethod("POST", "http://h/p", Value(), nullptr);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->HTTPBodyStream);
  EXPECT_EQ(plain->valueForHTTPHeaderField("Content-Type"), std::nullopt);
  // The extension lookup ignores letter case.
  EXPECT_EQ(KSContentTypeForPathExtension("JPG"), "image/jpeg");
}

TEST(KSMultipartFormData, BodiesShorterThanTheirLengthFailAndLongerOnesAreCut) {
  KSStreamingMultipartFormData shortBody(KSURLRequest{}, KSStringEncodingUTF8);
  // The stream holds 3 bytes but declares 10, so the body stops after "abc" and the stream ends in
  // an error.
  shortBody.appendPartWithInputStream(KSInputStream::withData("abc"), "s", "s.bin", 10, "application/x-test");
  KSURLRequest request = shortBody.requestByFinalizingMultipartFormData();
  auto& stream = *request.HTTPBodyStream;
  const std::string body = drain(stream);
  EXPECT_TRUE(body.ends_with("abc")) << body;
  EXPECT_EQ(stream.streamStatus(), KSInputStream::Status::Error);
  ASSERT_TRUE(stream.streamError());
  EXPECT_EQ(stream.streamError()->localizedDescription, "A part's body ended after 3 of its 10 bytes.");

  KSStreamingMultipartFormData longBody(KSURLRequest{}, KSStringEncodingUTF8);
  // A stream longer than its declared length is cut to 2 bytes: "ab" is followed directly by the
  // next boundary, and the total still equals contentLength().
  longBody.appendPartWithInputStream(KSInputStream::withData("abcdef"), "s", "s.bin", 2, "application/x-test");
  KSURLRequest cut = longBody.requestByFinalizingMultipartFormData();
  const std::string cutBody = drain(*cut.HTTPBodyStream);
  EXPECT_EQ(cutBody.size(), cut.HTTPBodyStream->contentLength());
  EXPECT_NE(cutBody.find("\r\n\r\nab\r\n--"), std::string::npos);

  // A file that vanishes before it is read.
  velmora::testing::TempDir dir;
  writeFile(dir.path() / "gone.txt", "12345");
  KSStreamingMultipartFormData vanishing(KSURLRequest{}, KSStringEncodingUTF8);
  // Appending only checks that the file exists now. The file is read when the body is drained, so
  // removing it in between surfaces as ENOENT from the stream.
  ASSERT_TRUE(vanishing.appendPartWithFileURL("file://" + (dir.path() / "gone.txt").string(), "f"));
  std::filesystem::remove(dir.path() / "gone.txt");
  KSURLRequest missing = vanishing.requestByFinalizingMultipartFormData();
  drain(*missing.HTTPBodyStream);
  ASSERT_TRUE(missing.HTTPBodyStream->streamError());
  EXPECT_EQ(missing.HTTPBodyStream->streamError()->code, ENOENT);
}

TEST(KSMultipartFormData, ThrottledReadsPauseInsteadOfSleeping) {
  auto clock = std::make_shared<platform::ManualClock>();
  KSStreamingMultipartFormData f(KSURLRequest{}, KSStringEncodingUTF8);
  const std::string big(40000, 'z');
  f.appendPartWithFileData(big, "a", "a.bin", "application/octet-stream");
  f.appendPartWithFormData("tail", "b");
  // The throttle limits each read to one packet and pauses between packets instead of blocking the
  // thread.
  f.throttleBandwidthWithPacketSize(kKSUploadStream3GSuggestedPacketSize, kKSUploadStream3GSuggestedDelay);
  KSURLRequest request = f.requestByFinalizingMultipartFormData();
  auto& stream = *request.HTTPBodyStream;
  stream.setClock(clock);
  stream.open();

  std::vector<std::uint8_t> buffer(100000);
  std::vector<std::int64_t> reads;
  std::string body;
  for (int i = 0; i < 100; ++i) {
    const std::int64_t n = stream.read(buffer.data(), buffer.size());
    if (n == KSInputStream::kPaused) {
      EXPECT_EQ(stream.resumeDelay(), std::chrono::milliseconds(200));
      // Asked again before the delay is over: still paused, nothing read.
      clock->advance(0.1);
      EXPECT_EQ(stream.read(buffer.data(), buffer.size()), KSInputStream::kPaused);
      clock->advance(0.1);
      continue;
    }
    if (n <= 0) break;
    reads.push_back(n);
    body.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(body.size(), stream.contentLength());
  // The 40000-byte part alone needs at least 3 packets of at most 16384 bytes, since 40000 / 16384
  // is about 2.4.
  ASSERT_GE(reads.size(), 3u);
  for (std::int64_t n : reads) EXPECT_LE(n, 16384);
  EXPECT_NE(body.find(big), std::string::npos);
  EXPECT_TRUE(body.ends_with("tail\r\n--" + f.boundary() + "--\r\n"));
}

TEST(KSMultipartFormData, WritesTheBodyToAFileOffTheCallersThread) {
  auto scheduler = std::make_shared<platform::dispatch::VirtualScheduler>();
  velmora::testing::TempDir dir;
  KSHTTPRequestSerializer s(environment());
  const std::string big(5000, 'q');
  auto request = s.multipartFormRequestWithMethod("POST", "http://h/p", Value(), [&](KSMultipartFormData& f) {
    f.appendPartWithFileData(big, "a", "a.bin", "application/octet-stream");
    f.throttleBandwidthWithPacketSize(1000, 0.5);
  });
  ASSERT_TRUE(request);
  auto manual = std::make_shared<platform::ManualClock>();
  // The expected bytes come from a copy drained on its own manual clock, so the request's own
  // stream is left unread for the file write.
  auto copy = request->HTTPBodyStream->copy();
  copy->setClock(manual);
  const std::string expected = drain(*copy, 1024, manual.get());
  ASSERT_EQ(expected.size(), request->HTTPBodyStream->contentLength());

  // An empty outer optional means the completion has not run yet; an empty inner one means it ran
  // without an error.
  std::optional<std::optional<platform::Error>> result;
  const auto file = dir.path() / "body.bin";
  auto stripped = s.requestWithMultipartFormRequest(
      *request, "file://" + file.string(), [&](std::optional<platform::Error> e) { result = e; }, nullptr, scheduler);
  // The returned request drops the body stream but keeps the Content-Length of the body that was
  // written.
  ASSERT_TRUE(stripped);
  EXPECT_FALSE(stripped->HTTPBodyStream);
  EXPECT_EQ(stripped->valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));
  scheduler->runUntilIdle();
  // runUntilIdle alone does not finish the write, because the throttle pauses wait on the
  // scheduler's virtual time; advancing that time lets the copy complete.
  EXPECT_FALSE(result) << "throttled: the copy waits on virtual time";
  scheduler->advanceBy(10);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  std::ifstream in(file, std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), expected);

  platform::Error error;
  KSURLRequest noStream;
  // A request without a body stream and a non-file destination both fail at once, returning
  // nothing.
  EXPECT_FALSE(s.requestWithMultipartFormRequest(noStream, "file:///tmp/x", nullptr, &error, scheduler));
  EXPECT_EQ(error.code, -1000);
  EXPECT_FALSE(s.requestWithMultipartFormRequest(*request, "http://h/x", nullptr, &error, scheduler));

  // A folder that does not exist: the completion reports the file error.
  result.reset();
  // The missing folder is only found when the write runs, so the call itself succeeds and the
  // completion carries ENOENT.
  s.requestWithMultipartFormRequest(*request, "file://" + (dir.path() / "no" / "x").string(),
                                    [&](std::optional<platform::Error> e) { result = e; }, nullptr, scheduler);
  scheduler->runUntilIdle();
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->code, ENOENT);
}

}  // namespace
}  // namespace velmora::kestrine
