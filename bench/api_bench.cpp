// The local HTTP API under load, against the disk the store lives on.
//
//   api_bench [--segundos N] [--ligacoes N] [--pasta DIR]
//   api_bench --consulta-par N
//
// Runs the real server (as the desktop starts it) over a fresh store in DIR (default
// ./api_bench_dados; a tmpfs /tmp would make every fsync free), then for N seconds (default 10)
// N connections (default 32) post operations to POST /api/enfileirar back to back while one
// more polls GET /api/estado. Afterwards every operation answered 201 must be in the store.
// The peer measured in the same run, in the same folder: one 4 KiB pwrite + fsync (median of
// 200 before and 200 after the load). An enqueue is two durable commits (the operation, then its
// log record), so its floor is twice that. The last line is
//
//   enqueue p50 X ms p99 Y ms; write+fsync Z ms; ratio R; errors E; lost L
//
// with R = X / Z, E the requests that failed or did not answer 201/200, and L the operations
// answered 201 that the store does not hold.
//
// With --consulta-par, only the check that each accepted connection costs: N lookups of the
// owner of a connected loopback peer through the kernel's socket diagnostics, beside N/100
// scans of /proc/net/tcp for the same port (how the dashboard's listener is checked once):
//
//   peer lookup median X us p99 Y us; /proc/net/tcp scan median Z us p99 W us

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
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
#include "platform/dono_escuta.hpp"
#include "platform/dono_ligacao.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace pratovia;
using Cronometro = std::chrono::steady_clock;

[[noreturn]] void falhar(std::string_view o_que, std::string_view porque) {
  std::fprintf(stderr, "api_bench: %.*s: %.*s\n", static_cast<int>(o_que.size()), o_que.data(),
               static_cast<int>(porque.size()), porque.data());
  std::exit(1);
}

double ms(Cronometro::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One 4 KiB pwrite + fsync in the store's folder, 200 times.
std::vector<double> escrita_sincronizada(const std::filesystem::path& pasta) {
  const auto caminho = pasta / "pwrite_fsync.bin";
  const int fd = ::open(caminho.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  if (fd < 0) falhar("open", caminho.string());
  std::vector<char> bloco(4096, 'x');
  std::vector<double> tempos;
  for (int i = 0; i < 200; ++i) {
    bloco[0] = static_cast<char>(i);
    const auto inicio = Cronometro::now();
    if (::pwrite(fd, bloco.data(), bloco.size(), 0) != static_cast<ssize_t>(bloco.size()))
      falhar("pwrite", caminho.string());
    if (::fsync(fd) != 0) falhar("fsync", caminho.string());
    tempos.push_back(ms(Cronometro::now() - inicio));
  }
  ::close(fd);
  std::filesystem::remove(caminho);
  return tempos;
}

// A keep-alive client connection that reconnects after a failure.
class Cliente {
 public:
  explicit Cliente(std::uint16_t porta) : porta_(porta), socket_(io_) {}

  // Status of one request, or nothing when the connection failed.
  std::optional<unsigned> pedir(const std::string& bytes, std::string& corpo) {
    boost::system::error_code ec;
    if (!socket_.is_open()) {
      socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), porta_), ec);
      if (ec) {
        socket_.close(ec);
        return std::nullopt;
      }
      buffer_.clear();
    }
    asio::write(socket_, asio::buffer(bytes), ec);
    http::response<http::string_body> resposta;
    if (!ec) http::read(socket_, buffer_, resposta, ec);
    if (ec) {
      socket_.close(ec);
      return std::nullopt;
    }
    if (!resposta.keep_alive()) socket_.close(ec);
    corpo = std::move(resposta.body());
    return resposta.result_int();
  }

 private:
  std::uint16_t porta_;
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string pedido(std::string_view metodo, std::string_view alvo, std::string_view corpo,
                   std::uint16_t porta) {
  std::string s = std::string(metodo) + " " + std::string(alvo) +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta) + "\r\n";
  if (!corpo.empty()) {
    s += "Content-Type: application/json\r\nContent-Length: " + std::to_string(corpo.size()) +
         "\r\n";
  }
  s += "\r\n";
  s += corpo;
  return s;
}

// The id at the start of a 201 reply: {"id":N,...
std::optional<std::uint64_t> id_da_resposta(std::string_view corpo) {
  constexpr std::string_view inicio = "{\"id\":";
  if (!corpo.starts_with(inicio)) return std::nullopt;
  std::uint64_t id = 0;
  std::size_t i = inicio.size();
  if (i >= corpo.size() || corpo[i] < '0' || corpo[i] > '9') return std::nullopt;
  for (; i < corpo.size() && corpo[i] >= '0' && corpo[i] <= '9'; ++i)
    id = id * 10 + (corpo[i] - '0');
  return id;
}

double us(Cronometro::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The lookup of a connected peer's owner, against a scan of /proc/net/tcp for its port.
int medir_consulta(int vezes) {
  asio::io_context io;
  tcp::acceptor escuta(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket cliente(io), aceite(io);
  cliente.connect(escuta.local_endpoint());
  escuta.accept(aceite);
  std::vector<double> consultas, leituras;
  for (int i = 0; i < vezes; ++i) {
    const auto inicio = Cronometro::now();
    auto dono = plataforma::dono_do_par(aceite.native_handle());
    consultas.push_back(us(Cronometro::now() - inicio));
    if (!dono || !*dono) falhar("peer lookup", dono ? "not found" : dono.error().message());
  }
  const std::uint16_t porta = escuta.local_endpoint().port();
  for (int i = 0; i < std::max(1, vezes / 100); ++i) {
    const auto inicio = Cronometro::now();
    const auto escutas = plataforma::escutas_na_porta(porta);
    leituras.push_back(us(Cronometro::now() - inicio));
    if (escutas.empty()) falhar("/proc/net/tcp", "the listener is not listed");
  }
  std::printf(
      "peer lookup median %.1f us p99 %.1f us; /proc/net/tcp scan median %.1f us p99 %.1f us\n",
      percentil(consultas, 0.5), percentil(consultas, 0.99), percentil(leituras, 0.5),
      percentil(leituras, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int segundos = 10;
  int ligacoes = 32;
  std::filesystem::path pasta = "api_bench_dados";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--segundos" && i + 1 < argc) {
      segundos = std::atoi(argv[++i]);
    } else if (a == "--ligacoes" && i + 1 < argc) {
      ligacoes = std::atoi(argv[++i]);
    } else if (a == "--pasta" && i + 1 < argc) {
      pasta = argv[++i];
    } else if (a == "--consulta-par" && i + 1 < argc) {
      return medir_consulta(std::max(1, std::atoi(argv[++i])));
    } else {
      falhar("usage", "api_bench [--segundos N] [--ligacoes N] [--pasta DIR] | --consulta-par N");
    }
  }
  if (segundos < 1 || ligacoes < 1) falhar("usage", "--segundos and --ligacoes must be positive");

  std::error_code ec;
  std::filesystem::remove_all(pasta, ec);
  std::filesystem::create_directories(pasta);

  // Measured before and after the load, so a disk that changes speed during the run (other
  // programs writing) shows in both figures alike.
  auto amostras_z = escrita_sincronizada(pasta);

  Configuracao configuracao;
  configuracao.pasta_dados = pasta;
  configuracao.cloud_url = "";  // the status probe answers offline at once
  configuracao.porta = 0;
  auto estado = criar_estado(std::move(configuracao));
  if (!estado) falhar("store", estado.error().mensagem);

  asio::io_context io;
  auto trabalho = asio::make_work_guard(io);
  std::vector<std::thread> fios_servidor;
  for (int i = 0; i < 4; ++i) fios_servidor.emplace_back([&io] { io.run(); });
  auto iniciado = asio::co_spawn(io, iniciar_servidor(*estado), asio::use_future).get();
  if (!iniciado) falhar("server", iniciado.error().mensagem);
  const std::uint16_t porta = iniciado->porta;

  const auto fim = Cronometro::now() + std::chrono::seconds(segundos);
  std::mutex guarda;
  std::vector<double> latencias;
  std::vector<std::uint64_t> aceites;
  std::atomic<std::uint64_t> erros{0};
  std::atomic<std::uint64_t> estados{0};
  std::vector<double> latencias_estado;

  std::vector<std::thread> clientes;
  for (int c = 0; c < ligacoes; ++c) {
    clientes.emplace_back([&, c] {
      Cliente cliente(porta);
      std::vector<double> minhas;
      std::vector<std::uint64_t> meus;
      std::uint64_t n = 0;
      std::string corpo;
      while (Cronometro::now() < fim) {
        const std::string operacao =
            "{\"tipo\":\"venda\",\"rota\":\"/api/vendas\",\"payload\":{\"c\":" + std::to_string(c) +
            ",\"n\":" + std::to_string(n++) + ",\"itens\":[{\"produto\":\"café\",\"qtd\":2}]}}";
        const auto inicio = Cronometro::now();
        auto estado_http = cliente.pedir(pedido("POST", "/api/enfileirar", operacao, porta), corpo);
        const double t = ms(Cronometro::now() - inicio);
        const auto id = estado_http == 201u ? id_da_resposta(corpo) : std::nullopt;
        if (!id) {
          ++erros;
          continue;
        }
        minhas.push_back(t);
        meus.push_back(*id);
      }
      std::lock_guard l(guarda);
      latencias.insert(latencias.end(), minhas.begin(), minhas.end());
      aceites.insert(aceites.end(), meus.begin(), meus.end());
    });
  }
  clientes.emplace_back([&] {
    Cliente cliente(porta);
    std::string corpo;
    std::vector<double> minhas;
    while (Cronometro::now() < fim) {
      const auto inicio = Cronometro::now();
      auto estado_http = cliente.pedir(pedido("GET", "/api/estado", "", porta), corpo);
      minhas.push_back(ms(Cronometro::now() - inicio));
      if (estado_http != 200u) ++erros;
      ++estados;
    }
    std::lock_guard l(guarda);
    latencias_estado = std::move(minhas);
  });
  for (auto& t : clientes) t.join();
  iniciado->parar();

  // Every operation answered 201 must be in the store.
  auto guardadas = listar_historico(*estado->armazenamento, std::nullopt,
                                    std::numeric_limits<std::uint64_t>::max());
  if (!guardadas) falhar("store", guardadas.error().mensagem);
  std::set<std::uint64_t> ids;
  for (const auto& o : *guardadas) ids.insert(o.id);
  std::uint64_t perdidas = 0;
  for (std::uint64_t id : aceites) perdidas += ids.count(id) == 0;
  const std::set<std::uint64_t> unicos(aceites.begin(), aceites.end());
  perdidas += aceites.size() - unicos.size();  // an id answered twice is a lost operation too

  trabalho.reset();
  io.stop();
  for (auto& t : fios_servidor) t.join();

  const auto depois = escrita_sincronizada(pasta);
  amostras_z.insert(amostras_z.end(), depois.begin(), depois.end());
  const double z = percentil(amostras_z, 0.5);
  const double p50 = percentil(latencias, 0.5);
  const double p99 = percentil(latencias, 0.99);
  std::printf("folder %s, %d s, %d enqueue connections + 1 status connection\n",
              std::filesystem::absolute(pasta).c_str(), segundos, ligacoes);
  std::printf("enqueues answered 201: %zu (%.0f/s); status requests: %llu, p50 %.2f ms\n",
              aceites.size(), static_cast<double>(aceites.size()) / segundos,
              static_cast<unsigned long long>(estados.load()), percentil(latencias_estado, 0.5));
  std::printf(
      "enqueue p50 %.2f ms p99 %.2f ms; write+fsync %.2f ms; ratio %.2f; errors %llu; lost %llu\n",
      p50, p99, z, z > 0 ? p50 / z : 0.0, static_cast<unsigned long long>(erros.load()),
      static_cast<unsigned long long>(perdidas));
  std::filesystem::remove_all(pasta, ec);
  return 0;
}
