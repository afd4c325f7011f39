// Signed updates' cryptography and release statement: base64, the digests, the statement's
// one accepted form, and the signing tool, checked against the openssl and coreutils tools
// (the window's suite exercises them in the check and the download).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "comun_prueba.h"
#include "declaracion.h"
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
    std::string datos(2 * 1024 * 1024 + 7, '\0');  // more pieces than wait to be hashed
    for (size_t i = 0; i < datos.size(); ++i) datos[i] = static_cast<char>(i * 131 % 251);
    Escribir(En("a.zip"), datos);
    const auto resumen = firma::ResumenFichero(En("a.zip"));
    ASSERT_TRUE(resumen);
    std::string hex;
    for (unsigned char b : *resumen) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(hex + "\n", Ejecutar("sha256sum " + Citar(En("a.zip")) + " | cut -c1-64").Texto);
    // Handed over in pieces of every size around the gathering buffer's, after a restart.
    firma::Sha256 sha;
    sha.Anadir("basura", 6);
    sha.Reiniciar();
    for (size_t i = 0, n = 1; i < datos.size(); i += n, n = n * 7 % 70001 + 1)
        sha.Anadir(datos.data() + i, std::min(n, datos.size() - i));
    EXPECT_EQ(sha.Final(), resumen);
    // All at once, after a digest: the caller fills pieces faster than they are hashed.
    sha.Reiniciar();
    sha.Anadir(datos.data(), datos.size());
    EXPECT_EQ(sha.Final(), resumen);
    int piezas = 0;
    EXPECT_FALSE(firma::ResumenFichero(En("a.zip"), [&] { return ++piezas < 2; }));
    EXPECT_EQ(piezas, 2);
    EXPECT_FALSE(firma::ResumenFichero(En("no existe.zip")));
}

// The statement as morvane-sign writes it and as the README's openssl recipe writes it:
// both read back with the fields they were made with, and openssl verifies the tool's.
TEST_F(FirmaTest, LaDeclaracionDeLaHerramientaYLaDeOpensslSeLeen) {
    const std::string datos(100000, 'q');
    Escribir(En("Morvane.zip"), datos);
    const std::string hex = Ejecutar("sha256sum < " + Citar(En("Morvane.zip")) + " | cut -c1-64").Texto;

    // The tool's key: PKCS#8 PEM, 0600, whose public key openssl derives as it printed.
    std::string impresa;
    ASSERT_EQ(Sign("key " + Citar(En("suya.pem")), &impresa), 0);
    struct stat st {};
    ASSERT_EQ(::stat(En("suya.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Leer(En("suya.pem")).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    const std::string derivada = prueba::Ejecutar("openssl pkey -in " + Citar(En("suya.pem")) +
                                                  " -pubout -outform DER | tail -c 32 | base64").Texto;
    EXPECT_EQ(impresa, derivada);

    // Made by openssl with the tool's key.
    const auto deOpenssl = firma::LeerDeclaracion(
        prueba::DeclaracionOpenssl(En("suya.pem"), En("Morvane.zip"), "2024-02-29T23:59:59Z",
                                   "2024-03-01T00:00:00Z"),
        impresa);
    ASSERT_TRUE(deOpenssl);
    EXPECT_EQ(deOpenssl->Tamano, datos.size());
    EXPECT_EQ(firma::EscribirInstante(deOpenssl->Publicado), "2024-02-29T23:59:59Z");
    EXPECT_EQ(deOpenssl->Caduca - deOpenssl->Publicado, 1);
    EXPECT_EQ(deOpenssl->Sha256, firma::ResumenFichero(En("Morvane.zip")));

    // Made by the tool with an openssl key: published now (the second signing of the same
    // archive keeps the first's release time), stale DAYS after the signing (30 unless
    // told), and the lines above "firma" verify with openssl.
    const std::string publica = prueba::ClaveOpenssl(En("openssl.pem"));
    const std::string q = Citar(dir_.Ruta());
    const time_t primera = std::time(nullptr);
    for (const auto& [opcion, dias] : {std::pair<std::string, int>{"", 30}, {" --caduca 7", 7}}) {
        SCOPED_TRACE(dias);
        const time_t antes = std::time(nullptr);
        ASSERT_EQ(Sign("sign " + Citar(En("openssl.pem")) + " " + Citar(En("Morvane.zip")) + opcion), 0);
        const time_t despues = std::time(nullptr);
        const std::string texto = Leer(En("Morvane.zip.sig"));
        const auto d = firma::LeerDeclaracion(texto, publica);
        ASSERT_TRUE(d) << texto;
        EXPECT_GE(d->Publicado, primera);
        EXPECT_LE(d->Publicado, despues);
        EXPECT_GE(d->Caduca, antes + dias * 86400);
        EXPECT_LE(d->Caduca, despues + dias * 86400);
        EXPECT_NE(texto.find("\nsha256 " + hex.substr(0, 64) + "\n"), std::string::npos);
        EXPECT_EQ(Ejecutar("cd " + q + " && head -n 6 Morvane.zip.sig > d && tail -n 1 Morvane.zip.sig"
                           " | cut -c7- | base64 -d > s && openssl pkey -in openssl.pem -pubout -out"
                           " pub.pem && openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in d"
                           " -sigfile s >/dev/null")
                      .Estado,
                  0);
    }

    // Signing again the archive a statement of this key describes keeps its release time
    // (a weekly re-signing must not make the release look newer); another archive, or a
    // statement of another key, is published now.
    const auto publicado = [&] { return firma::LeerDeclaracion(Leer(En("Morvane.zip.sig")), publica).value().Publicado; };
    Escribir(En("Morvane.zip.sig"), prueba::DeclaracionOpenssl(En("openssl.pem"), En("Morvane.zip"), "2024-01-01T00:00:00Z"));
    ASSERT_EQ(Sign("sign " + Citar(En("openssl.pem")) + " " + Citar(En("Morvane.zip"))), 0);
    EXPECT_EQ(firma::EscribirInstante(publicado()), "2024-01-01T00:00:00Z");
    EXPECT_GT(firma::LeerDeclaracion(Leer(En("Morvane.zip.sig")), publica)->Caduca, std::time(nullptr));
    Escribir(En("Morvane.zip.sig"), prueba::DeclaracionOpenssl(En("suya.pem"), En("Morvane.zip"), "2024-01-01T00:00:00Z"));
    ASSERT_EQ(Sign("sign " + Citar(En("openssl.pem")) + " " + Citar(En("Morvane.zip"))), 0);
    EXPECT_GT(publicado(), std::time(nullptr) - 100);
    // Nor does a statement published in the future (a clock set wrong when it was made).
    Escribir(En("Morvane.zip.sig"), prueba::DeclaracionOpenssl(En("openssl.pem"), En("Morvane.zip"), "2098-01-01T00:00:00Z"));
    ASSERT_EQ(Sign("sign " + Citar(En("openssl.pem")) + " " + Citar(En("Morvane.zip"))), 0);
    const auto renovada = firma::LeerDeclaracion(Leer(En("Morvane.zip.sig")), publica);
    ASSERT_TRUE(renovada);
    EXPECT_LE(renovada->Publicado, std::time(nullptr));
    // Other bytes, longer or of the same length.
    std::string mismoTamano = datos;
    mismoTamano[500] = 'r';
    for (const std::string& otro : {datos + "!", mismoTamano}) {
        Escribir(En("Morvane.zip"), datos);
        Escribir(En("Morvane.zip.sig"), prueba::DeclaracionOpenssl(En("openssl.pem"), En("Morvane.zip"), "2024-01-01T00:00:00Z"));
        Escribir(En("Morvane.zip"), otro);
        ASSERT_EQ(Sign("sign " + Citar(En("openssl.pem")) + " " + Citar(En("Morvane.zip"))), 0);
        EXPECT_GT(publicado(), std::time(nullptr) - 100);
    }
}

// Every form but the one: each malformed body is signed again, so that only its form can
// be what refuses it.
TEST_F(FirmaTest, UnaDeclaracionConOtraFormaNoEsValida) {
    const std::string publica = prueba::ClaveOpenssl(En("clave.pem"));
    const std::string otra = prueba::ClaveOpenssl(En("otra.pem"));
    const std::string cuerpo =
        "morvane-update firma 2\narchivo Morvane.zip\ntamaño 5000\nsha256 " + std::string(64, 'a') +
        "\npublicado 2026-12-08T12:00:00Z\ncaduca 2027-01-07T12:00:00Z\n";
    const auto firmada = [&](const std::string& c, const std::string& pem = "clave.pem") {
        return c + "firma " + prueba::FirmaOpenssl(En(pem), c) + "\n";
    };
    const auto cambiar = [&](std::string de, std::string a) {
        std::string c = cuerpo;
        c.replace(c.find(de), de.size(), a);
        return firmada(c);
    };
    const std::string buena = firmada(cuerpo);
    ASSERT_TRUE(firma::LeerDeclaracion(buena, publica));

    const std::vector<std::pair<const char*, std::string>> casos = {
        {"other version", cambiar("firma 2", "firma 1")},
        {"other archive", cambiar("archivo Morvane.zip", "archivo Otro.zip")},
        {"fields swapped", cambiar("tamaño 5000\nsha256 " + std::string(64, 'a'), "sha256 " + std::string(64, 'a') + "\ntamaño 5000")},
        {"extra line", cambiar("caduca", "nota x\ncaduca")},
        {"missing field", cambiar("caduca 2027-01-07T12:00:00Z\n", "")},
        {"name without ñ", cambiar("tamaño", "tamano")},
        {"tab after the name", cambiar("tamaño ", "tamaño\t")},
        {"two blanks", cambiar("tamaño ", "tamaño  ")},
        {"length with a leading zero", cambiar("5000", "05000")},
        {"length zero", cambiar("5000", "0")},
        {"length signed", cambiar("5000", "+5000")},
        {"length over 64 bits", cambiar("5000", "18446744073709551616")},
        {"digest upper case", cambiar(std::string(64, 'a'), std::string(64, 'A'))},
        {"digest short", cambiar(std::string(64, 'a'), std::string(63, 'a'))},
        {"digest long", cambiar(std::string(64, 'a'), std::string(65, 'a'))},
        {"no such day", cambiar("2026-12-08", "2026-02-29")},
        {"hour 24", cambiar("T12:00:00Z\ncaduca", "T24:00:00Z\ncaduca")},
        {"time without Z", cambiar("12:00:00Z\ncaduca", "12:00:00\ncaduca")},
        {"time with z", cambiar("12:00:00Z\ncaduca", "12:00:00z\ncaduca")},
        {"before 1970", cambiar("2026-12-08T12", "1969-12-31T23")},
        {"month 13", cambiar("2026-12-08", "2026-13-08")},
        {"month 0", cambiar("2026-12-08", "2026-00-08")},
        {"minute 60", cambiar("T12:00:00Z\ncaduca", "T12:60:00Z\ncaduca")},
        {"leap second", cambiar("T12:00:00Z\ncaduca", "T23:59:60Z\ncaduca")},
        {"time with a blank", cambiar("2026-12-08T", "2026-12-08 ")},
        {"stale before published", cambiar("2027-01-07", "2026-12-08")},
        {"CR LF line ends", firmada(std::regex_replace(cuerpo, std::regex("\n"), "\r\n"))},
        {"body changed after signing", [&] { std::string t = buena; t.replace(t.find("5000"), 4, "5001"); return t; }()},
        {"another key", firmada(cuerpo, "otra.pem")},
        {"no final LF", buena.substr(0, buena.size() - 1)},
        {"blank line after", buena + "\n"},
        {"signature wrapped", [&] { std::string t = buena; t.insert(t.size() - 20, "\n"); return t; }()},
        {"signature with a blank", [&] { std::string t = buena; t.insert(t.size() - 20, " "); return t; }()},
        {"over 4 KiB", buena + std::string(4096, '\n')},
        {"empty", ""},
    };
    for (const auto& [nombre, texto] : casos) {
        SCOPED_TRACE(nombre);
        EXPECT_FALSE(firma::LeerDeclaracion(texto, publica)) << texto;
    }
    EXPECT_FALSE(firma::LeerDeclaracion(buena, otra));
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
        {"sign " + Citar(En("ed.pem")) + zip + " --caduca 0", 2},
        {"sign " + Citar(En("ed.pem")) + zip + " --caduca x", 2},
        {"sign " + Citar(En("ed.pem")) + zip + " --caduca", 2},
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
