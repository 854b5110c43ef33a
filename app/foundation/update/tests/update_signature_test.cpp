/*
 * Checks the signature file that must accompany an update package, against golden files made
 * independently of the program. The first tests call verifyUpdateSignature directly, starting from
 * the good file and changing one part at a time, so a failure points to the part that was not
 * checked. The fixture at the end covers the step before it: an Updater downloads the signature
 * text from a scripted service, which shows the size limit, the ASCII rule and how HTTP errors are
 * told apart. Results are compared by the text of UpdateError, because that is what the user
 * reads.
 */
#include "qela/app/update/update_signature.h"

#include "qela/app/update/update_error.h"
#include "update_fixture.h"

namespace qela::app {
namespace {

const QString kVersion = QStringLiteral("2.0.0");

// The key file is taken byte for byte, with no decoding or trimming.
std::vector<std::uint8_t> goldenKey() {
  const std::string key = readGolden("update-signing.pub");
  return {key.begin(), key.end()};
}

// Turns the throw into false so that cases can be listed in a table. On the way it checks that
// each refusal has the same general text and names the download site. An exception of another type
// is not caught and fails the test.
bool verifies(const std::optional<QString>& file, const QString& digest,
              const QString& version = kVersion) {
  try {
    verifyUpdateSignature(file, QStringLiteral("windows"), goldenKey(), digest, version,
                          QStringLiteral("maker.test"));
    return true;
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.text(), UpdateError::signature(QStringLiteral("maker.test")).text());
    EXPECT_TRUE(e.text().contains(QStringLiteral("maker.test에서 내려받아 주세요.")));
    return false;
  }
}

TEST(UpdateSignatureTest, KeyIdentifierAndMessageMatchTheIndependentFiles) {
  const auto manifest = nlohmann::json::parse(readGolden("manifest.json"));
  EXPECT_EQ(updateKeyIdentifier(goldenKey()).toStdString(), manifest["key_id"]);
  const QString digest = QString::fromStdString(goldenDigest("good.zip"));
  const QString file = QString::fromStdString(readGolden("good.zip.sig"));
  // Index 2 is the third line of the file, after the header and the key line. Comparing it whole
  // fixes the wording of the signed message, not just its digest.
  EXPECT_EQ(file.split(QLatin1Char('\n'))[2],
            QStringLiteral("message: ") +
                updateSignedMessage(QStringLiteral("windows"), kVersion, digest));
}

TEST(UpdateSignatureTest, ABuildWithoutAKeySaysSoWhateverTheFile) {
  const QString digest = QString::fromStdString(goldenDigest("good.zip"));
  const QString good = QString::fromStdString(readGolden("good.zip.sig"));
  // The missing file is tried as well as the good one: the absent key must be reported first in
  // both, or the user would be told that the signature is bad.
  for (const std::optional<QString>& file : {std::optional<QString>(good), std::optional<QString>()}) {
    try {
      verifyUpdateSignature(file, QStringLiteral("windows"), {}, digest, kVersion,
                            QStringLiteral("maker.test"));
      ADD_FAILURE() << "a build without a key verified an update";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.text(), QStringLiteral("이 빌드에는 업데이트 서명을 확인할 키가 없어 업데이트를 "
                                         "설치할 수 없어요. maker.test에서 내려받아 주세요."));
    }
  }
}

TEST(UpdateSignatureTest, OnlyTheExactFileVerifies) {
  const QString digest = QString::fromStdString(goldenDigest("good.zip"));
  const QString good = QString::fromStdString(readGolden("good.zip.sig"));
  QStringList lines = good.split(QLatin1Char('\n'));
  // split() leaves an empty last element after the final LF. Without it, lines holds header, key,
  // message and signature at 0 to 3, and join(lines) is the file with no final LF.
  lines.removeLast();  // the final LF
  const auto join = [](QStringList l) { return l.join(QLatin1Char('\n')); };
  // Works on a copy of lines, so one case does not leak into the next.
  const auto replaced = [&](int line, const QString& text) {
    QStringList l = lines;
    l[line] = text;
    return join(l) + QLatin1Char('\n');
  };
  // A byte of the signature changed, still valid base64.
  QByteArray signature = QByteArray::fromBase64(lines[3].mid(11).toLatin1());
  // XOR with 1 flips the lowest bit, so the byte differs whatever it was. The text was cut at 11
  // because "signature: " is 11 characters long.
  signature[100] = static_cast<char>(signature[100] ^ 1);
  const QString otherKey = QStringLiteral("key: ") + QString(32, QLatin1Char('0'));

  struct Case {
    const char* name;
    std::optional<QString> file;
    bool passes;
  };
  // Only the final LF is optional; two of them, CRLF or a trailing space are refused. The padding
  // case drops one "=" if the line has any and adds one if it has none, so the length stops being
  // a multiple of four either way.
  const Case cases[] = {
      {"one final LF", good, true},
      {"no final LF", join(lines), true},
      {"missing (404)", std::nullopt, false},
      {"CRLF line ends",
       join(lines).replace(QLatin1Char('\n'), QStringLiteral("\r\n")) + QStringLiteral("\r\n"),
       false},
      {"two final LFs", good + QLatin1Char('\n'), false},
      {"a trailing space", join(lines) + QStringLiteral(" \n"), false},
      {"another header", replaced(0, QStringLiteral("QELA-UPDATE-SIG v2")), false},
      {"another key id", replaced(1, otherKey), false},
      {"another message",
       replaced(
           2, QStringLiteral("message: ") +
                  updateSignedMessage(QStringLiteral("windows"), QStringLiteral("2.0.1"), digest)),
       false},
      {"bad base64", replaced(3, lines[3].left(lines[3].size() - 4) + QStringLiteral("@@@@")),
       false},
      {"base64 without its padding",
       replaced(3, lines[3].endsWith(QLatin1Char('=')) ? lines[3].left(lines[3].size() - 1)
                                                       : lines[3] + QStringLiteral("=")),
       false},
      {"signature changed",
       replaced(3, QStringLiteral("signature: ") + QString::fromLatin1(signature.toBase64())),
       false},
      {"no signature prefix", replaced(3, lines[3].mid(11)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifies(c.file, digest), c.passes) << c.name;
  }
  // The same file does not vouch for another digest or version.
  EXPECT_FALSE(verifies(good, QString::fromStdString(goldenDigest("link.zip"))));
  // The version is part of the signed message, so a good signature for 2.0.0 cannot be reused to
  // offer the same package as 2.0.1.
  EXPECT_FALSE(verifies(good, digest, QStringLiteral("2.0.1")));
}

TEST(UpdateSignatureTest, ABuildWithoutAKeyVerifiesNothing) {
  const QString good = QString::fromStdString(readGolden("good.zip.sig"));
  EXPECT_THROW(verifyUpdateSignature(good, QStringLiteral("windows"), {},
                                     QString::fromStdString(goldenDigest("good.zip")), kVersion,
                                     QStringLiteral("maker.test")),
               UpdateError);
}

class SignatureDownloadTest : public UpdateFixture {
 protected:
  // The download's text, or the UpdateError's text.
  std::variant<std::optional<QString>, QString> download(const std::string& body,
                                                         int status = 200) {
    // The json() helper is used for its status and body only; the content type is replaced
    // afterwards, since a signature is plain text.
    testing::ScriptedReply reply = testing::ScriptedReply::json(status, body);
    reply.contentType = "text/plain";
    service.script("GET", "/releases/p.zip.sig", reply);
    Updater updater(settings, clock);
    // The outer optional is filled when the download ends normally; the inner one is empty when
    // the service has no such file.
    std::optional<std::optional<QString>> result;
    std::exception_ptr error;
    EXPECT_TRUE(
        runToEnd(updater.downloadSignature(QUrl(QString::fromStdString(packageUrl("p.zip.sig")))),
                 result, error));
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const UpdateError& e) {
        // A plain QString selects the second alternative of the variant, while *result below is an
        // optional and selects the first. The tests tell failure from success by that.
        return e.text();
      }
    }
    return *result;
  }
};

// 16384 bytes pass and 16385 do not. The two bytes c3 a9 are one UTF-8 letter outside ASCII, and
// even this short text is refused. Both give the signature error, not a download error.
TEST_F(SignatureDownloadTest, TakesUpTo16384AsciiBytes) {
  const QString signatureText = UpdateError::signature(QStringLiteral("maker.test")).text();
  const auto ok = download(std::string(16384, 'a'));
  ASSERT_TRUE(std::holds_alternative<std::optional<QString>>(ok));
  EXPECT_EQ(std::get<0>(ok)->size(), 16384);
  EXPECT_EQ(std::get<QString>(download(std::string(16385, 'a'))), signatureText);
  EXPECT_EQ(std::get<QString>(download("QELA-UPDATE-SIG v1\n\xc3\xa9\n")), signatureText);
  // A 404 is an answer, "no signature", and gives an empty optional for the verification to
  // refuse. A 500 says nothing about the file and is reported as a failed download.
  EXPECT_EQ(std::get<0>(download("gone", 404)), std::nullopt);
  EXPECT_EQ(std::get<QString>(download("{}", 500)), UpdateError::signatureDownload().text());
}

}  // namespace
}  // namespace qela::app
