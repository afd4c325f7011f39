// Signatures of update archives: base64, the file digest, and the signing tool, checked
// against the openssl and coreutils tools (verification is exercised by the window's and
// the download's suites).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "comun_prueba.h"
#include "firma.h"

namespace {

using prueba::Citar;
using prueba::Ejecutar;
using prueba::Escribir;
using prueba::Leer;

std::string Texto(const std::vector<unsigned char>& b) { return {b.begin(), b.end()}; }

TEST(FirmaBase64, SoloLaFormaCanonicaConBlancosAlrededorYEntreLineas) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> casos = {
        {"TWFu", "Man"},
        {" \t\r\nTWE=\r\n", "Ma"},
        {"TWFu\nTWFu", "ManMan"},  // wrapped as `base64` wraps
        {" \n", std::nullopt},
        {"TWF", std::nullopt},
        {"TR==", std::nullopt},      // stray bits in the last digit
        {"TQ==TWFu", std::nullopt},  // padding in the middle
        {std::string("TW\0u", 4), std::nullopt},
        {"-_8=", std::nullopt},  // the URL-safe alphabet is not this one
    };
    for (const auto& [entrada, esperado] : casos) {
        SCOPED_TRACE(entrada);
        const auto bytes = firma::DecodificarBase64(entrada);
        ASSERT_EQ(bytes.has_value(), esperado.has_value());
        if (bytes) {
            EXPECT_EQ(Texto(*bytes), *esperado);
        }
    }
}

class FirmaTest : public ::testing::Test {
protected:
    void TearDown() override { firma::SustituirClaveIncorporada(std::nullopt); }
    std::string En(const std::string& n) const { return dir_.En(n); }
    // The tool's exit status; its standard output in `salida`.
    int Sign(const std::string& argumentos, std::string* salida = nullptr) {
        prueba::Salida s = Ejecutar(Citar(MORVANE_SIGN) + " " + argumentos + " 2>/dev/null");
        if (salida) *salida = s.Texto;
        return s.Estado;
    }

    prueba::DirectorioTemporal dir_{"firma con blancos "};
};

TEST_F(FirmaTest, ElResumenEsElDeSha256sumYSePuedeAbandonarEntrePiezas) {
    std::string datos(600 * 1024 + 7, '\0');  // more than two pieces
    for (size_t i = 0; i < datos.size(); ++i) datos[i] = static_cast<char>(i * 131 % 251);
    Escribir(En("a.zip"), datos);
    const auto resumen = firma::ResumenFichero(En("a.zip"));
    ASSERT_TRUE(resumen);
    std::string hex;
    for (unsigned char b : *resumen) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(hex + "\n", Ejecutar("sha256sum " + Citar(En("a.zip")) + " | cut -c1-64").Texto);
    int piezas = 0;
    EXPECT_FALSE(firma::ResumenFichero(En("a.zip"), [&] { return ++piezas < 2; }));
    EXPECT_EQ(piezas, 2);
    EXPECT_FALSE(firma::ResumenFichero(En("no existe.zip")));
}

TEST_F(FirmaTest, LaHerramientaInteroperaConOpensslEnLosDosSentidos) {
    Escribir(En("Morvane.zip"), std::string(100000, 'q'));

    // Its key: PKCS#8 PEM, 0600, whose public key openssl derives as it printed; signed by
    // openssl with it, the archive verifies.
    std::string impresa;
    ASSERT_EQ(Sign("key " + Citar(En("suya.pem")), &impresa), 0);
    struct stat st {};
    ASSERT_EQ(::stat(En("suya.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Leer(En("suya.pem")).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    const std::string derivada = prueba::Ejecutar("openssl pkey -in " + Citar(En("suya.pem")) +
                                                  " -pubout -outform DER | tail -c 32 | base64").Texto;
    EXPECT_EQ(impresa, derivada);
    firma::SustituirClaveIncorporada(impresa);
    EXPECT_EQ(firma::ComprobarArchivo(En("Morvane.zip"), prueba::FirmaOpenssl(En("suya.pem"), En("Morvane.zip"))),
              firma::Veredicto::Valida);

    // Signing with an openssl key: Morvane.zip.sig, which openssl verifies.
    prueba::ClaveOpenssl(En("openssl.pem"));
    ASSERT_EQ(Sign("sign " + Citar(En("openssl.pem")) + " " + Citar(En("Morvane.zip"))), 0);
    const std::string q = Citar(dir_.Ruta());
    EXPECT_EQ(Ejecutar("cd " + q + " && openssl dgst -sha256 -binary Morvane.zip > d && base64 -d"
                       " Morvane.zip.sig > s && openssl pkey -in openssl.pem -pubout -out pub.pem &&"
                       " openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in d -sigfile s >/dev/null")
                  .Estado,
              0);
}

TEST_F(FirmaTest, LaHerramientaFallaConClaridadYNoPisaNada) {
    Escribir(En("Morvane.zip"), "zip");
    Escribir(En("existente.pem"), "mía");
    Ejecutar("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Citar(En("ec.pem")));
    prueba::ClaveOpenssl(En("ed.pem"));
    Ejecutar("openssl pkey -in " + Citar(En("ed.pem")) + " -pubout -out " + Citar(En("publica.pem")));
    const std::string zip = " " + Citar(En("Morvane.zip"));
    const std::vector<std::pair<std::string, int>> casos = {
        {"key " + Citar(En("existente.pem")), 1},
        {"sign " + Citar(En("no existe.pem")) + zip, 1},
        {"sign " + Citar(En("ec.pem")) + zip, 1},
        {"sign " + Citar(En("publica.pem")) + zip, 1},
        {"sign " + Citar(En("ed.pem")) + " " + Citar(En("no existe.zip")), 1},
        {"", 2},
    };
    for (const auto& [argumentos, estado] : casos) {
        SCOPED_TRACE(argumentos);
        std::string salida;
        EXPECT_EQ(Sign(argumentos, &salida), estado);
        EXPECT_EQ(salida, "");
        EXPECT_FALSE(dir_.Hay("Morvane.zip.sig"));
    }
    EXPECT_EQ(Leer(En("existente.pem")), "mía");
    EXPECT_EQ(Ejecutar(Citar(MORVANE_SIGN) + " sign " + Citar(En("ec.pem")) + zip + " 2>&1").Texto,
              "morvane-sign: " + En("ec.pem") + " is not an Ed25519 private key\n");
}

}  // namespace
