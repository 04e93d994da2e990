// The sync pass against a plain loop over the same network and disk, and a pass over a long
// queue against listing that queue.
//
//   sync_bench [--operacoes N] [--fila M] [--pasta DIR]
//
// N queued operations (default 10,000) are sent to a fake cloud on 127.0.0.1 by guarded sync
// passes, one after the other until none is left (a pass sends at most 1000). The peer, in the
// same run and in alternating rounds of 2000 operations, makes the same requests with the same HTTP
// client one after the other and, per operation, as many pwrite + fsync of the operation's record
// as the pass makes durable commits (3: the record, its sync-log entry, the last-sync time). Its
// line is
//
//   sync: A ops/s; plain loop: B ops/s; ratio R
//
// with R = A / B. Then, over a second store, M operations (default 100,000; 0 skips it) that
// failed a moment ago and wait out their back-off: a pass must walk all of them to find nothing
// to send. It is timed against listing the whole queue into memory (what a pass that looked
// at every operation would read) and against the first 1000 alone (what a pass read when it
// stopped there), each also with the rise of the peak memory; then 1000 ready operations are
// queued after them and one pass sends them all, against the plain loop of the same 1000. Its
// lines end with
//
//   queue pass: A s; full listing: B s; ratio A/B; peak +C MiB vs +D MiB
//   pass sending 1000 behind M waiting: E s; plain loop: F s; ratio E/F
//
// The folder defaults to ./sync_bench_dados (a tmpfs /tmp would make every fsync free).

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/armazenamento/armazenamento.hpp"
#include "core/estado/estado.hpp"
#include "core/sincronizacao/passagem.hpp"
#include "core/sincronizacao/sincronizacao.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/pico_memoria.hpp"

namespace {

using namespace pratovia;
namespace asio = boost::asio;
using Cronometro = std::chrono::steady_clock;

constexpr int COMMITS_POR_OPERACAO = 3;
// Operations per round: two full passes.
constexpr std::uint64_t RONDA = 2000;

double segundos(Cronometro::duration d) {
  return std::chrono::duration<double>(d).count();
}

[[noreturn]] void falhar(std::string_view o_que, std::string_view porque) {
  std::fprintf(stderr, "sync_bench: %.*s: %.*s\n", static_cast<int>(o_que.size()), o_que.data(),
               static_cast<int>(porque.size()), porque.data());
  std::exit(1);
}

template <class T>
T correr(asio::awaitable<T> tarefa) {
  asio::io_context io;
  auto futuro = asio::co_spawn(io, std::move(tarefa), asio::use_future);
  io.run();
  return futuro.get();
}

struct Medida {
  double segundos = 0;
  double pico_mib = 0;  // rise of the peak memory
};

// The best of `vezes` runs of `f`, and the highest rise of the peak over them.
template <class F>
Medida medir(int vezes, F&& f) {
  Medida m{1e9, 0};
  for (int i = 0; i < vezes; ++i) {
    pratovia::testing::repor_pico_memoria();
    const std::uint64_t antes = pratovia::testing::pico_memoria();
    const auto inicio = Cronometro::now();
    f();
    m.segundos = std::min(m.segundos, segundos(Cronometro::now() - inicio));
    const double subida =
        static_cast<double>(std::max(pratovia::testing::pico_memoria(), antes) - antes);
    m.pico_mib = std::max(m.pico_mib, subida / (1024.0 * 1024.0));
  }
  return m;
}

Operacao operacao_exemplo(std::uint64_t id) {
  Operacao o;
  o.id = id;
  o.tipo = "venda";
  o.entidade = "pedido";
  o.metodo = "POST";
  o.rota = "/api/pedidos";
  o.payload = {
      {"mesa", id % 40}, {"itens", {{{"produto", "bitoque"}, {"qtd", 2}}}}, {"total", 23.5}};
  o.token = "token-de-teste";
  o.utilizador_id = "u1";
  o.chave_idempotencia = "chave-" + std::to_string(id);
  o.estado = std::string(ESTADO_PENDENTE);
  o.criado_em = "2026-03-01T12:00:00+00:00";
  o.atualizado_em = o.criado_em;
  return o;
}

// The queue is filled in one transaction: the enqueue's own speed is store_bench's business.
// With `falhou_em`, the operations failed their last attempt then and wait 256 s.
void encher_fila(const Armazenamento& a, std::uint64_t primeira, std::uint64_t n,
                 const std::optional<std::string>& falhou_em = std::nullopt) {
  auto tx = a.base_dados.begin_write();
  if (!tx) falhar("encher", "begin_write");
  {
    auto t = tx->open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
    if (!t) falhar("encher", "open_table");
    for (std::uint64_t id = primeira; id < primeira + n; ++id) {
      Operacao o = operacao_exemplo(id);
      if (falhou_em) {
        o.estado = std::string(ESTADO_ERRO);
        o.tentativas = 8;
        o.ultimo_erro = "HTTP 503: indisponível";
        o.atualizado_em = *falhou_em;
      }
      if (!t->insert(id, operacao_para_json(o).value())) falhar("encher", "insert");
    }
  }
  if (!std::move(*tx).commit()) falhar("encher", "commit");
  descartar_indice_fila(a);
}

// Sends operations by guarded passes until `quantas` more were accepted; the time taken.
Cronometro::duration sincronizar_ate(const EstadoPartilhado& estado, std::uint64_t quantas) {
  const auto inicio = Cronometro::now();
  std::uint64_t enviadas = 0;
  while (enviadas < quantas) {
    auto r = correr(sincronizar(estado));
    if (!r) falhar("sincronizar", r.error().mensagem);
    if (!r->online || r->falhadas != 0) falhar("sincronizar", r->mensagem);
    if (r->enviadas == 0) falhar("sincronizar", "nenhuma operação enviada");
    enviadas += r->enviadas;
  }
  return Cronometro::now() - inicio;
}

asio::awaitable<void> ciclo_simples(EstadoPartilhado estado, std::uint64_t primeira,
                                    std::uint64_t quantas, int fd) {
  for (std::uint64_t id = primeira; id < primeira + quantas; ++id) {
    const Operacao o = operacao_exemplo(id);
    auto resposta = co_await pedir(estado.cliente_web, pedido_operacao(o, *estado.configuracao));
    if (!resposta || resposta->estado != 200) falhar("ciclo simples", "pedido falhou");
    const std::string registo = operacao_para_json(o).value();
    for (int c = 0; c < COMMITS_POR_OPERACAO; ++c) {
      const off_t onde = static_cast<off_t>(c * 4096);
      if (pwrite(fd, registo.data(), registo.size(), onde) != static_cast<ssize_t>(registo.size()))
        falhar("ciclo simples", "pwrite");
      if (fsync(fd) != 0) falhar("ciclo simples", "fsync");
    }
  }
}

void abrir_ficheiro_ciclo(const std::filesystem::path& caminho, int& fd) {
  // Given its length first, so no write of the loop grows it.
  fd = ::open(caminho.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) falhar("ciclo simples", "open");
  const std::string zeros(COMMITS_POR_OPERACAO * 4096, '\0');
  if (pwrite(fd, zeros.data(), zeros.size(), 0) != static_cast<ssize_t>(zeros.size()) ||
      fsync(fd) != 0)
    falhar("ciclo simples", "preparar");
}

// A pass over `m` operations in back-off: nothing to send, every one of them looked at.
void fila_longa(pratovia::testing::FakeCloud& nuvem, const std::filesystem::path& pasta,
                std::uint64_t m) {
  Configuracao configuracao;
  configuracao.cloud_url = nuvem.url();
  configuracao.pasta_dados = pasta / "fila";
  auto estado = criar_estado(configuracao);
  if (!estado) falhar("estado", estado.error().mensagem);
  const Armazenamento& a = *estado->armazenamento;
  encher_fila(a, 1, m, texto_agora(a.relogio));

  std::printf("%llu operações em espera (a última tentativa falhou agora)\n",
              static_cast<unsigned long long>(m));
  // The first reader builds the outbox index once after the store opens; it is not a cost of
  // any pass.
  const Medida indice = medir(1, [&] {
    if (!contar_pendentes(a)) falhar("contar", "erro");
  });
  const auto passagem_vazia = [&] {
    auto r = correr(sincronizar(*estado));
    if (!r || !r->online || r->enviadas != 0 || r->falhadas != 0 || r->restantes != m)
      falhar("passagem", r ? r->mensagem : r.error().mensagem);
  };
  const Medida passagem = medir(5, passagem_vazia);
  const Medida completa = medir(5, [&] {
    auto l = listar_pendentes(a, std::numeric_limits<std::uint64_t>::max());
    if (!l || l->size() != m) falhar("listagem completa", "tamanho errado");
  });
  const Medida mil = medir(5, [&] {
    auto l = listar_pendentes(a, LIMITE_LOTE);
    if (!l || l->size() != std::min<std::uint64_t>(m, LIMITE_LOTE))
      falhar("listagem de 1000", "tamanho errado");
  });
  std::printf("índice da fila, uma vez: %.3f s\n", indice.segundos);
  std::printf("passagem sem nada pronto: %.3f s, pico +%.1f MiB\n", passagem.segundos,
              passagem.pico_mib);
  std::printf("listagem completa: %.3f s, pico +%.1f MiB\n", completa.segundos, completa.pico_mib);
  std::printf("listagem das primeiras 1000: %.4f s, pico +%.1f MiB (ratio %.1f)\n", mil.segundos,
              mil.pico_mib, passagem.segundos / mil.segundos);
  std::printf("queue pass: %.3f s; full listing: %.3f s; ratio %.2f; peak +%.1f MiB vs +%.1f MiB\n",
              passagem.segundos, completa.segundos, passagem.segundos / completa.segundos,
              passagem.pico_mib, completa.pico_mib);

  // 1000 ready ones behind them: one pass sends them all.
  int fd = -1;
  abrir_ficheiro_ciclo(pasta / "ciclo_fila.dat", fd);
  const auto inicio_simples = Cronometro::now();
  correr(ciclo_simples(*estado, m + 1, LIMITE_LOTE, fd));
  const double simples = segundos(Cronometro::now() - inicio_simples);
  ::close(fd);
  encher_fila(a, m + 1, LIMITE_LOTE);
  const auto inicio = Cronometro::now();
  auto r = correr(sincronizar(*estado));
  const double envio = segundos(Cronometro::now() - inicio);
  if (!r || r->enviadas != LIMITE_LOTE || r->restantes != m)
    falhar("passagem", r ? r->mensagem : r.error().mensagem);
  std::printf("pass sending 1000 behind %llu waiting: %.2f s; plain loop: %.2f s; ratio %.2f\n",
              static_cast<unsigned long long>(m), envio, simples, envio / simples);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t n = 10'000;
  std::uint64_t m = 100'000;
  std::filesystem::path pasta = "sync_bench_dados";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--operacoes" && i + 1 < argc) {
      n = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--fila" && i + 1 < argc) {
      m = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--pasta" && i + 1 < argc) {
      pasta = argv[++i];
    } else {
      std::fprintf(stderr, "uso: sync_bench [--operacoes N] [--fila M] [--pasta DIR]\n");
      return 2;
    }
  }
  if (n == 0) falhar("argumentos", "--operacoes tem de ser maior que 0");

  std::error_code ec;
  std::filesystem::remove_all(pasta, ec);
  std::filesystem::create_directories(pasta / "dados", ec);
  if (ec) falhar("pasta", ec.message());

  pratovia::testing::FakeCloud nuvem;
  Configuracao configuracao;
  configuracao.cloud_url = nuvem.url();
  configuracao.pasta_dados = pasta / "dados";
  auto estado = criar_estado(configuracao);
  if (!estado) falhar("estado", estado.error().mensagem);
  encher_fila(*estado->armazenamento, 1, n);

  int fd = -1;
  abrir_ficheiro_ciclo(pasta / "ciclo_simples.dat", fd);

  // Both sides run in alternating rounds, so a change in the machine's load meanwhile falls on
  // both alike.
  std::printf("%llu operações para a nuvem de teste em %s, em rondas de %llu\n",
              static_cast<unsigned long long>(n), nuvem.url().c_str(),
              static_cast<unsigned long long>(RONDA));
  Cronometro::duration tempo_simples{}, tempo_sincronizacao{};
  for (std::uint64_t feitas = 0; feitas < n;) {
    const std::uint64_t quantas = std::min(RONDA, n - feitas);
    auto inicio = Cronometro::now();
    correr(ciclo_simples(*estado, feitas + 1, quantas, fd));
    tempo_simples += Cronometro::now() - inicio;
    tempo_sincronizacao += sincronizar_ate(*estado, quantas);
    feitas += quantas;
  }
  ::close(fd);
  auto resto = correr(sincronizar(*estado));
  if (!resto || resto->restantes != 0) falhar("sincronizar", "ficaram operações por enviar");

  const double simples = static_cast<double>(n) / segundos(tempo_simples);
  const double sincronizacao = static_cast<double>(n) / segundos(tempo_sincronizacao);
  std::printf("ciclo simples: %.1f s; sincronização: %.1f s\n", segundos(tempo_simples),
              segundos(tempo_sincronizacao));
  std::printf("sync: %.0f ops/s; plain loop: %.0f ops/s; ratio %.2f\n", sincronizacao, simples,
              sincronizacao / simples);
  std::fflush(stdout);
  if (m > 0) fila_longa(nuvem, pasta, m);
  std::fflush(stdout);
  std::filesystem::remove_all(pasta, ec);
  return 0;
}
