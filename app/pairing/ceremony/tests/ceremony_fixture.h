/*
 * Sets up the starting point shared by the ceremony tests: fixed time, a scripted host that
 * accepts "cancel", stored credentials restored into a live client, and a witness client built on
 * that client. The order in SetUp matters, because the restore reads the clock and the stores. A
 * derived fixture can call SetUp again to return to this state.
 */
#pragma once
// A device-key session against one loopback fake that is the service and, under "/witness",
// the witness, with a scripted host.

#include <QByteArray>
#include <string>

#include "api_client_fixture.h"
#include "qela/app/ceremony/witness_client.h"

namespace qela::app {

inline const std::string kAccountRef(64, 'a');
inline constexpr std::int64_t kNow = 1'750'000'000'000;

// Leaves out the trailing "=", so "a" becomes "YQ" and not "YQ==".
inline std::string base64Url(const std::string& s) {
  return QByteArray::fromStdString(s)
      .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
      .toStdString();
}

class CeremonyFixture : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    m_clock.now = kNow;
    m_host.script(kScrPairChannel, "cancel", channels::MethodResult::success());
    restoreDeviceSession();
    m_witness = std::make_unique<WitnessClient>(*m_client, witnessSettings(witnessBase()));
  }

  std::string witnessBase() const { return m_service.baseUrl() + "/witness"; }
  WitnessSettings witnessSettings(const std::string& base) {
    WitnessSettings s;
    s.baseUrl = QString::fromStdString(base);
    // The fake's own CA is the one handed to the witness client, since service and witness share
    // one server.
    s.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(m_service.caPem()));
    s.responseTimeout = std::chrono::milliseconds(3000);
    return s;
  }

  // A device-key session with its access confirmed.
  void restoreDeviceSession() {
    // Both expiries lie ahead of kNow, access by ten minutes and refresh by a day.
    const Credentials c{
        "u1",           kAccountRef,      "dev-1", std::string(43, 'A'), std::string(43, 'R'),
        kNow + 600'000, kNow + 86'400'000};
    ASSERT_TRUE(m_store.write("scr_credentials", c.toJson().dump()).ok());
    ASSERT_TRUE(m_prefs.set("user_id", std::string("u1")).ok());
    ASSERT_TRUE(m_prefs.set("email_verified", true).ok());
    ASSERT_TRUE(m_prefs.set("auth_mode", std::string("scr")).ok());
    run(m_client->restoreSession());
    ASSERT_TRUE(m_client->credentials().has_value());
    m_client->setAccessConfirmed(true);
  }

  std::size_t cancels() const { return m_host.callsOf(kScrPairChannel, "cancel").size(); }

  std::unique_ptr<WitnessClient> m_witness;
};

}  // namespace qela::app
