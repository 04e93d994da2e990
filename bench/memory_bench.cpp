// What one maximal request costs the server in memory.
//
//   memory_bench [--only zeros|objects|string|refused|deep|wait] [--skip ROUTE] [--twice]
//                [--pasta DIR]
//
// For each kind of body and each route with a large limit, starts the real server (as the
// desktop starts it, four run-time threads, a fresh store under DIR, default /tmp) in a child
// process of its own, sends the body once on one connection, and reads the child's resident
// memory from /proc: its level before the request, its peak while the request is served (the
// peak counter is reset just before the request) and its level 3 s after the reply. Printed
// per kind, after a heading line:
//
//   cache value of 64 MiB: peak +X MiB (R x body)      PUT /api/cache/{chave}
//   after the reply: +X MiB
//   cache read of 64 MiB: peak +X MiB (R x body)       GET of the value stored before
//   after the reply: +X MiB
//   cache import of 256 MiB: peak +X MiB (R x body)    PUT /api/cache
//   after the reply: +X MiB
//   enqueue of 2 MiB: peak +X MiB (R x body)           POST /api/enfileirar
//   after the reply: +X MiB
//
// Then (kind `deep`) one long string of 64 MiB sent alone, inside objects nested 126 deep, inside
// lists nested 126 deep and inside objects nested 126 deep whose keys all arrive out of order,
// each as PUT /api/cache/{chave} with the time from sending the request to its reply:
//
//   cache value of 64 MiB, depth D: X s, peak +Y MiB (R x body)
//
// followed by each deep case's time over the flat string's. And (kind `wait`) a client that
// enqueues one operation every 20 ms on its own connection, first alone for 10 s, then while a
// maximal import of 1 MiB `[0,0,…]` values runs, from just before the import is sent to its reply:
//
//   enqueue with no import: p50 X ms, p99 Y ms, max Z ms
//   enqueue during a 256 MiB import: p50 X ms, p99 Y ms, max Z ms
//   p99 ratio R
//
// `--twice` sends each body a second time to the same server and prints that request's peak and
// level after, over the same level before. `--skip value|read|import|enqueue` leaves one route out
// (an old server may need more memory than the machine has). R is the peak's growth over the body's
// length. Kinds: `[0,0,…]` (many small values), objects of short keys nested four deep, one long
// string, and (`refused`) an import whose last entry lacks its value, answered 422.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/estado/estado.hpp"
#include "core/servidor/servidor.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace pratovia;

constexpr std::size_t MIB = 1024 * 1024;

[[noreturn]] void falhar(std::string_view o_que, std::string_view porque) {
  std::fprintf(stderr, "memory_bench: %.*s: %.*s\n", static_cast<int>(o_que.size()), o_que.data(),
               static_cast<int>(porque.size()), porque.data());
  std::exit(1);
}

// ---- the server, in the child ----

[[noreturn]] void servir(const std::filesystem::path& pasta, int escrita) {
  Configuracao configuracao;
  configuracao.pasta_dados = pasta;
  configuracao.porta = 0;
  auto estado = criar_estado(std::move(configuracao));
  if (!estado) falhar("store", estado.error().mensagem);
  asio::io_context io(4);
  auto trabalho = asio::make_work_guard(io);
  std::vector<std::thread> fios;
  for (int i = 0; i < 4; ++i) fios.emplace_back([&io] { io.run(); });
  auto iniciado = asio::co_spawn(io, iniciar_servidor(*estado), asio::use_future).get();
  if (!iniciado) falhar("server", iniciado.error().mensagem);
  const std::string porta = std::to_string(iniciado->porta) + "\n";
  if (::write(escrita, porta.data(), porta.size()) != static_cast<ssize_t>(porta.size()))
    falhar("pipe", "write");
  ::close(escrita);
  for (auto& f : fios) f.join();  // until the parent ends this process
  std::exit(0);
}

struct Filho {
  pid_t pid = -1;
  std::uint16_t porta = 0;
};

Filho lancar(const std::filesystem::path& pasta) {
  int tubo[2];
  if (::pipe(tubo) != 0) falhar("pipe", "create");
  const pid_t pid = ::fork();
  if (pid < 0) falhar("fork", "failed");
  if (pid == 0) {
    ::close(tubo[0]);
    // A fresh image: the parent's bodies are not in the child's memory.
    const std::string fd = std::to_string(tubo[1]);
    ::execl("/proc/self/exe", "memory_bench", "--servidor", pasta.c_str(), fd.c_str(), nullptr);
    std::_Exit(127);
  }
  ::close(tubo[1]);
  std::string linha;
  char c;
  while (::read(tubo[0], &c, 1) == 1 && c != '\n') linha += c;
  ::close(tubo[0]);
  if (linha.empty()) falhar("server", "did not start");
  return Filho{pid, static_cast<std::uint16_t>(std::stoul(linha))};
}

void terminar(const Filho& f) {
  ::kill(f.pid, SIGKILL);
  int estado = 0;
  ::waitpid(f.pid, &estado, 0);
}

// A "VmRSS"/"VmHWM" figure of /proc/PID/status, in KiB.
std::size_t memoria_kib(pid_t pid, std::string_view campo) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string linha;
  while (std::getline(status, linha)) {
    if (linha.starts_with(campo) && linha.size() > campo.size() && linha[campo.size()] == ':')
      return std::stoul(linha.substr(campo.size() + 1));
  }
  falhar("proc", std::string(campo));
}

void zerar_pico(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Resident memory settled: two readings 200 ms apart within 1 MiB.
std::size_t nivel_estavel(pid_t pid) {
  std::size_t antes = memoria_kib(pid, "VmRSS");
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t agora = memoria_kib(pid, "VmRSS");
    if (agora + 1024 > antes && antes + 1024 > agora) return agora;
    antes = agora;
  }
  return antes;
}

unsigned pedir(std::uint16_t porta, std::string_view metodo, std::string_view alvo,
               std::string_view corpo) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), porta));
  std::string cabeca = std::string(metodo) + " " + std::string(alvo) +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta) +
                       "\r\nConnection: close\r\n";
  if (!corpo.empty()) {
    cabeca += "Content-Type: application/json\r\nContent-Length: " + std::to_string(corpo.size()) +
              "\r\n";
  }
  cabeca += "\r\n";
  asio::write(s, asio::buffer(cabeca));
  asio::write(s, asio::buffer(corpo));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> resposta;
  resposta.body_limit(boost::none);
  http::read(s, buffer, resposta);
  return resposta.get().result_int();
}

// ---- the bodies ----

// `[0,0,…]` of exactly `n` bytes (n odd, so the last "0" is followed by "]").
std::string zeros(std::size_t n) {
  std::string s;
  s.reserve(n);
  s += '[';
  while (s.size() + 2 < n) s += "0,";
  s += '0';
  while (s.size() + 1 < n) s += ' ';
  s += ']';
  return s;
}

// An object of eight short keys per level, four levels deep (4,096 zeros).
std::string arvore(int niveis) {
  if (niveis == 0) return "0";
  const std::string filho = arvore(niveis - 1);
  std::string s = "{";
  for (int k = 0; k < 8; ++k) {
    if (k) s += ',';
    s += "\"k" + std::to_string(k) + "\":" + filho;
  }
  return s + "}";
}

// A list of such objects, padded with spaces to exactly `n` bytes.
std::string objetos(std::size_t n) {
  const std::string a = arvore(4);
  std::string s = "[";
  while (s.size() + a.size() + 2 < n) {
    if (s.size() > 1) s += ',';
    s += a;
  }
  while (s.size() + 1 < n) s += ' ';
  return s + "]";
}

std::string longa(std::size_t n) {
  std::string s(n, 'a');
  s.front() = '"';
  s.back() = '"';
  return s;
}

// A value of kind `tipo` of exactly `n` bytes.
std::string valor(std::string_view tipo, std::size_t n) {
  if (tipo == "objects") return objetos(n);
  if (tipo == "string") return longa(n);
  return zeros(n);
}

// An import of exactly `n` bytes: entries of 1 MiB values (one entry for a string), the last
// one without its value for `refused`.
std::string importacao(std::string_view tipo, std::size_t n) {
  const std::size_t por_entrada = tipo == "string" ? n - 128 : MIB;
  std::string s = "[";
  for (int i = 0;; ++i) {
    const std::string inicio = "{\"chave\":\"e/" + std::to_string(i) + "\",\"valor\":";
    if (s.size() + inicio.size() + por_entrada + 64 > n) break;
    if (i) s += ',';
    s += inicio;
    s += valor(tipo == "refused" ? "zeros" : tipo, por_entrada | 1);
    s += '}';
  }
  if (tipo == "refused") s += ",{\"chave\":\"sem valor\"}";
  while (s.size() + 1 < n) s += ' ';
  return s + "]";
}

std::string operacao(std::string_view tipo, std::size_t n) {
  const std::string inicio = R"({"tipo":"venda","rota":"/api/vendas","payload":)";
  std::string s = inicio + valor(tipo, (n - inicio.size() - 2) | 1);
  while (s.size() + 1 < n) s += ' ';
  return s + "}";
}

// ---- measuring ----

struct Medida {
  std::string_view rotulo;
  std::size_t corpo;
  std::optional<int> profundidade = {};  // printed with the request's time
};

double segundos_desde(std::chrono::steady_clock::time_point inicio) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
}

void relatar(const Medida& m, std::size_t antes, std::size_t pico, std::size_t depois,
             unsigned estado, unsigned esperado, double segundos) {
  const double mais = (static_cast<double>(pico) - static_cast<double>(antes)) / 1024.0;
  const double apos = (static_cast<double>(depois) - static_cast<double>(antes)) / 1024.0;
  const double vezes = mais / (static_cast<double>(m.corpo) / MIB);
  if (m.profundidade) {
    std::printf("%.*s, depth %d: %.1f s, peak +%.0f MiB (%.1f x body)\n",
                static_cast<int>(m.rotulo.size()), m.rotulo.data(), *m.profundidade, segundos, mais,
                vezes);
  } else {
    std::printf("%.*s: peak +%.0f MiB (%.1f x body)\n", static_cast<int>(m.rotulo.size()),
                m.rotulo.data(), mais, vezes);
  }
  std::printf("after the reply: +%.0f MiB\n", apos);
  if (estado != esperado) std::printf("  (answered %u, expected %u)\n", estado, esperado);
  std::fflush(stdout);
}

bool duas_vezes = false;  // --twice

// One request on a fresh server; `preparar` runs first, outside the measurement. Gives the
// request's time in seconds.
template <class Preparar>
double medir(const std::filesystem::path& base, const Medida& m, std::string_view metodo,
             std::string_view alvo, const std::string& corpo, unsigned esperado,
             Preparar preparar) {
  const auto pasta = base / ("memory_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(pasta);
  std::filesystem::create_directories(pasta);
  const Filho f = lancar(pasta);
  preparar(f.porta);
  const std::size_t antes = nivel_estavel(f.pid);
  zerar_pico(f.pid);
  const auto inicio = std::chrono::steady_clock::now();
  const unsigned estado = pedir(f.porta, metodo, alvo, corpo);
  const double segundos = segundos_desde(inicio);
  const std::size_t pico = memoria_kib(f.pid, "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::size_t depois = memoria_kib(f.pid, "VmRSS");
  relatar(m, antes, pico, depois, estado, esperado, segundos);
  if (duas_vezes) {
    // The same request again on the same server: it must not stack on the first.
    zerar_pico(f.pid);
    const unsigned outra = pedir(f.porta, metodo, alvo, corpo);
    const std::size_t pico2 = memoria_kib(f.pid, "VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::size_t depois2 = memoria_kib(f.pid, "VmRSS");
    std::printf("  the same again: peak +%.0f MiB, after the reply +%.0f MiB%s\n",
                (static_cast<double>(pico2) - static_cast<double>(antes)) / 1024.0,
                (static_cast<double>(depois2) - static_cast<double>(antes)) / 1024.0,
                outra == esperado ? "" : " (unexpected answer)");
    std::fflush(stdout);
  }
  terminar(f);
  std::filesystem::remove_all(pasta);
  return segundos;
}

// ---- deep values ----

// One long string of `n` bytes in all, inside `niveis` levels: objects with the one key "a",
// lists, or objects whose two keys arrive out of order ("b" holding the next level, then "a").
std::string aninhado(std::string_view forma, int niveis, std::size_t n) {
  std::string abre, fecha;
  for (int i = 0; i < niveis; ++i) {
    abre += forma == "lists" ? "[" : forma == "objects" ? "{\"a\":" : "{\"b\":";
    fecha += forma == "lists" ? "]" : forma == "objects" ? "}" : ",\"a\":0}";
  }
  return abre + longa(n - abre.size() - fecha.size()) + fecha;
}

void medir_fundos(const std::filesystem::path& base) {
  auto nada = [](std::uint16_t) {};
  const std::pair<std::string_view, std::string_view> formas[] = {
      {"flat", "one long string"},
      {"objects", "one long string inside objects nested 126 deep"},
      {"lists", "one long string inside lists nested 126 deep"},
      {"unordered", "one long string inside objects nested 126 deep, keys out of order"},
  };
  std::vector<std::pair<std::string_view, double>> tempos;
  for (const auto& [forma, titulo] : formas) {
    std::printf("%.*s\n", static_cast<int>(titulo.size()), titulo.data());
    const int niveis = forma == "flat" ? 0 : 126;
    const std::string v = aninhado(forma, niveis, 64 * MIB);
    tempos.emplace_back(forma, medir(base, {"cache value of 64 MiB", v.size(), niveis}, "PUT",
                                     "/api/cache/grande", v, 200, nada));
  }
  std::printf("time over the flat string's:");
  for (std::size_t i = 1; i < tempos.size(); ++i) {
    std::printf("%s %.*s %.2f x", i > 1 ? "," : "", static_cast<int>(tempos[i].first.size()),
                tempos[i].first.data(), tempos[i].second / tempos[0].second);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// ---- enqueue waits during an import ----

struct Esperas {
  std::vector<double> ms;
  unsigned falhas = 0;
};

// Enqueues one operation every 20 ms (or right after the last answer, when that took longer)
// until `parar` is set, each request on a connection of its own.
Esperas enfileirar_ate(std::uint16_t porta, const std::atomic<bool>& parar) {
  const std::string corpo = R"({"tipo":"venda","rota":"/api/vendas","payload":{"total":1}})";
  Esperas e;
  auto proximo = std::chrono::steady_clock::now();
  while (!parar) {
    std::this_thread::sleep_until(proximo);
    proximo += std::chrono::milliseconds(20);
    const auto inicio = std::chrono::steady_clock::now();
    if (pedir(porta, "POST", "/api/enfileirar", corpo) != 201) ++e.falhas;
    e.ms.push_back(segundos_desde(inicio) * 1000.0);
    proximo = std::max(proximo, std::chrono::steady_clock::now());
  }
  return e;
}

// The `q` quantile of sorted waits.
double quantil(const std::vector<double>& ordenadas, double q) {
  return ordenadas[std::min(ordenadas.size() - 1, static_cast<std::size_t>(q * ordenadas.size()))];
}

// Prints the waits (sorted here) and gives their p99.
double relatar_esperas(std::string_view rotulo, Esperas e) {
  std::ranges::sort(e.ms);
  std::printf("%.*s: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", static_cast<int>(rotulo.size()),
              rotulo.data(), quantil(e.ms, 0.5), quantil(e.ms, 0.99), e.ms.back());
  if (e.falhas) std::printf("  (%u enqueues not answered 201)\n", e.falhas);
  std::fflush(stdout);
  return quantil(e.ms, 0.99);
}

void medir_esperas(const std::filesystem::path& base) {
  std::printf("an enqueue every 20 ms, alone and during a maximal import\n");
  const std::string corpo = importacao("zeros", 256 * MIB);
  const auto pasta = base / ("memory_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(pasta);
  std::filesystem::create_directories(pasta);
  const Filho f = lancar(pasta);
  std::atomic<bool> parar = false;
  auto sozinho = std::async(std::launch::async, [&] { return enfileirar_ate(f.porta, parar); });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  parar = true;
  const Esperas base_esperas = sozinho.get();
  parar = false;
  auto durante = std::async(std::launch::async, [&] { return enfileirar_ate(f.porta, parar); });
  const auto inicio = std::chrono::steady_clock::now();
  const unsigned estado = pedir(f.porta, "PUT", "/api/cache", corpo);
  const double segundos = segundos_desde(inicio);
  parar = true;
  const Esperas esperas = durante.get();
  terminar(f);
  std::filesystem::remove_all(pasta);
  const double sem = relatar_esperas("enqueue with no import", base_esperas);
  const double com = relatar_esperas("enqueue during a 256 MiB import", esperas);
  std::printf("p99 ratio %.2f\n", com / sem);
  std::printf("  (the import took %.1f s%s)\n", segundos,
              estado == 200 ? "" : ", not answered 200");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--servidor") servir(argv[2], std::atoi(argv[3]));
  std::optional<std::string> so;
  std::vector<std::string> sem;
  std::filesystem::path base = "/tmp";
  for (int i = 1; i < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--twice") {
      duas_vezes = true;
      --i;
    } else if (i + 1 == argc) {
      falhar("usage", "an option without its value");
    } else if (a == "--only") {
      so = argv[i + 1];
    } else if (a == "--skip") {
      sem.emplace_back(argv[i + 1]);
    } else if (a == "--pasta") {
      base = argv[i + 1];
    } else {
      falhar("usage",
             "memory_bench [--only zeros|objects|string|refused|deep|wait] [--skip ROUTE] "
             "[--twice] [--pasta DIR]");
    }
  }
  const std::pair<std::string_view, std::string_view> tipos[] = {
      {"zeros", "many small values: [0,0,...]"},
      {"objects", "many small values: objects of short keys, four levels deep"},
      {"string", "one long string"},
      {"refused", "an import refused with 422 (last entry without its value)"},
  };
  auto nada = [](std::uint16_t) {};
  auto medir_rota = [&sem](std::string_view rota) {
    return std::find(sem.begin(), sem.end(), rota) == sem.end();
  };
  for (const auto& [tipo, titulo] : tipos) {
    if (so && *so != tipo) continue;
    std::printf("%.*s\n", static_cast<int>(titulo.size()), titulo.data());
    if (tipo != "refused") {
      const std::string v = valor(tipo, 64 * MIB - (tipo == "string" ? 0 : 1));
      if (medir_rota("value"))
        medir(base, {"cache value of 64 MiB", v.size()}, "PUT", "/api/cache/grande", v, 200, nada);
      if (medir_rota("read"))
        medir(base, {"cache read of 64 MiB", v.size()}, "GET", "/api/cache/grande", "", 200,
              [&v](std::uint16_t porta) {
                if (pedir(porta, "PUT", "/api/cache/grande", v) != 200) falhar("store", "PUT");
              });
    }
    if (medir_rota("import")) {
      const std::string corpo = importacao(tipo, 256 * MIB);
      medir(base, {"cache import of 256 MiB", corpo.size()}, "PUT", "/api/cache", corpo,
            tipo == "refused" ? 422 : 200, nada);
    }
    if (tipo != "refused" && medir_rota("enqueue")) {
      const std::string corpo = operacao(tipo, 2 * MIB);
      medir(base, {"enqueue of 2 MiB", corpo.size()}, "POST", "/api/enfileirar", corpo, 201, nada);
    }
  }
  if (!so || *so == "deep") medir_fundos(base);
  if (!so || *so == "wait") medir_esperas(base);
  return 0;
}
