// Reading of response heads as libcurl hands them over, one line at a time: the status
// line, the header fields (with folded continuations), the blank line that ends a head.
// One transfer may carry several heads (interim answers, redirects, challenges); each
// new one replaces the last. Pure code: no I/O, no curl.
// Also the masking of credentials in the exchange's text, for the trace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace internet {

using Campos = std::vector<std::pair<std::string, std::string>>;

// The `indice`-th value of header `nombre` (case-insensitive), or false.
bool BuscarCampo(const Campos& campos, std::string_view nombre, uint32_t indice,
                 std::string& valor);

// The byte count a Content-Length text announces: decimal notation with an optional
// fraction and exponent ("1e3" is 1000), rounded to the nearest whole number with halves
// to even ("2.5" is 2). -1 (unknown) when the text is not such a number, is negative or
// does not fit 64 bits. The layer's body check reads the header this way.
int64_t LongitudAnunciada(std::string_view texto);

// LongitudAnunciada as the download component reports it: -1 also when it does not fit
// 32 bits. Where both know the length they agree about where a body ends.
int32_t LongitudDeContenido(std::string_view texto);

// The head of one response as received.
struct Cabeza {
    std::vector<std::string> lineas;  // without line ends; the status line first
    Campos campos;
    std::string version, codigo, texto;
    int estado = 0;
    bool completa = false;  // its blank line has arrived
};

// What a complete head means for the request that received it.
enum class Papel {
    Intermedia,   // 1xx: the real answer follows
    Redireccion,  // a redirect with a Location: the request goes on elsewhere
    Desafio,      // a challenge libcurl may answer: settled by what follows
    Final,        // the answer
};

// `conUsuario`: the request carries credentials for a server's challenge. libcurl answers
// a 401 only with those; a 407 perhaps with credentials inside the proxy's address.
// 304 answers a conditional request and 305 and 306 are obsolete: final, like any 3xx
// without a Location or with an empty one.
Papel PapelDeCabeza(const Cabeza& cabeza, bool conUsuario);

// Builds the heads of one transfer from its header lines.
class LectorCabezas {
public:
    // Takes one line, with or without its line end. True when the line ended a head. A
    // new head begins only at a line starting with "HTTP/" after the previous one ended.
    bool Linea(std::string_view linea);
    const Cabeza& Actual() const { return cabeza_; }

private:
    Cabeza cabeza_;
};

// `texto` (lines of a trace: libcurl's notes, request and response heads) with every
// credential in it masked as "***": the password of a URL's user information
// ("http://ana:***@proxy:3128"), and the values of the Authorization,
// Proxy-Authorization, Cookie and Set-Cookie fields (an authorization keeps its scheme
// word: "Basic ***"). Everything else, line ends included, is kept as it was.
std::string SinCredenciales(std::string_view texto);

}  // namespace internet
