// The program killed outright (SIGKILL: no clean-up of any kind) in the middle of an enqueue
// load while its worker sends to the cloud, started again, and again: nothing it answered 201
// is lost, and the cloud applies every operation once.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e/xvfb/nuvem_e2e.hpp"
#include "tests/e2e/xvfb/programa_e2e.hpp"

namespace pratovia::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace teste = desktop::teste;

// Rounds: 50 in the plain build, a handful under the sanitizers (each start is several times
// slower there); PRATOVIA_E2E_VOLTAS sets any other number (1000 for the long run).
int voltas() {
  if (const char* v = std::getenv("PRATOVIA_E2E_VOLTAS"); v && *v) return std::atoi(v);
  return SOB_SANITIZER ? 5 : 50;
}

constexpr int FIOS = 4;

TEST(MorteSubita, EveryAnsweredEnqueueSurvivesSigkillAndReachesTheCloudOnce) {
  teste::adotar_orfaos();
  PastaTemporaria casa;
  testing::FakeCloud cloud;
  NuvemIdempotente nuvem(cloud);
  OpcoesPrograma opcoes;
  opcoes.cloud_url = cloud.url();
  opcoes.intervalo_segundos = 5;
  opcoes.minimizado = true;

  // What the program answered 201: idempotency key -> operation id. Thread 0 sends no key of
  // its own, so the store's id counter makes it ("pratovia-op-{id}"): an id handed out twice
  // after a crash would show at the cloud as one key with two different requests.
  std::mutex guarda;
  std::map<std::string, std::uint64_t> respondidas;
  std::vector<std::string> falhas;
  std::mt19937 aleatorio(20261216);
  const int total_voltas = voltas();
  const auto inicio = std::chrono::steady_clock::now();

  for (int volta = 0; volta < total_voltas; ++volta) {
    ProgramaE2E p(casa.caminho(), opcoes);
    // The test's X server never resets (-noreset), so a killed round cannot leave it refusing
    // the next start: a refused display is a failure like any other, and says so.
    const bool arrancou = p.iniciar("volta");
    const std::string porque = arrancou ? "" : p.diagnostico();
    ASSERT_TRUE(arrancou) << "round " << volta
                          << (porque.find("Ecra(") != std::string::npos
                                  ? ": the display refused the program\n"
                                  : ": the program did not start\n")
                          << porque;
    std::atomic<bool> parar{false};
    std::vector<std::thread> fios;
    for (int f = 0; f < FIOS; ++f) {
      fios.emplace_back([&, f] {
        for (int n = 0; !parar.load(); ++n) {
          const std::string marca =
              "v" + std::to_string(volta) + "-f" + std::to_string(f) + "-" + std::to_string(n);
          json op = {{"tipo", "criar"}, {"rota", "/api/vendas"}, {"payload", {{"marca", marca}}}};
          if (f != 0) op["chave_idempotencia"] = marca;
          const auto r = p.enfileirar(op);
          if (!r) return;  // the program is gone: this one may or may not be stored
          std::lock_guard lock(guarda);
          if (r->estado != 201) {
            falhas.push_back(std::to_string(r->estado) + " " + r->corpo);
            continue;
          }
          const json corpo = json::parse(r->corpo, nullptr, false);
          const auto id = corpo.value("id", std::uint64_t{0});
          const std::string chave = f == 0 ? "pratovia-op-" + std::to_string(id) : marca;
          respondidas[chave] = id;
        }
      });
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 700)(aleatorio)));
    p.matar();
    parar = true;
    for (auto& t : fios) t.join();
    // Killed outright, the program leaves nothing running: its dashboard child and its web
    // view's processes end with it.
    ASSERT_EQ(p.sobreviventes(PRAZO_SOBREVIVENTES), std::vector<Sobrevivente>{})
        << "round " << volta;
  }
  const auto fim_voltas = std::chrono::steady_clock::now();

  // Once more, until everything has gone.
  ProgramaE2E p(casa.caminho(), opcoes);
  ASSERT_TRUE(p.iniciar("final")) << p.diagnostico();
  ASSERT_TRUE(teste::esperar_ate(120s,
                                 [&] {
                                   const auto e = p.estado();
                                   return e && (*e)["pendentes"] == 0;
                                 }))
      << p.estado().value_or(json()).dump() << "\n"
      << p.diagnostico();
  const auto e = p.estado();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["recusadas"], 0);

  EXPECT_EQ(falhas, std::vector<std::string>{});
  ASSERT_FALSE(respondidas.empty());
  // The whole store, page by page of the history (newest first).
  std::map<std::string, int> guardadas;
  std::optional<std::uint64_t> antes;
  for (;;) {
    const auto r = p.pedir("GET", "/api/historico?limite=500" +
                                      (antes ? "&antes=" + std::to_string(*antes) : std::string()));
    ASSERT_TRUE(r && r->estado == 200);
    const json pagina = json::parse(r->corpo, nullptr, false);
    for (const auto& op : pagina["operacoes"]) {
      EXPECT_EQ(op["estado"], "sincronizado") << op;
      const std::string chave =
          op["chave_idempotencia"].is_string()
              ? op["chave_idempotencia"].get<std::string>()
              : "pratovia-op-" + std::to_string(op["id"].get<std::uint64_t>());
      ++guardadas[chave];
    }
    if (pagina["proximo"].is_null()) break;
    antes = pagina["proximo"].get<std::uint64_t>();
  }
  const auto aplicadas = nuvem.aplicadas();
  std::size_t perdidas = 0, em_falta_na_nuvem = 0, duplicadas = 0;
  for (const auto& [chave, id] : respondidas) {
    if (!guardadas.contains(chave)) ++perdidas;
    if (!aplicadas.contains(chave)) ++em_falta_na_nuvem;
  }
  for (const auto& [chave, n] : guardadas)
    if (n != 1) ++duplicadas;
  EXPECT_EQ(perdidas, 0u) << "answered 201 but not in the store";
  EXPECT_EQ(em_falta_na_nuvem, 0u) << "answered 201 but never sent";
  EXPECT_EQ(duplicadas, 0u) << "one key stored twice";
  EXPECT_EQ(nuvem.conflitos(), 0u) << "two different operations under one key";
  // Everything stored was applied, and nothing the program never stored.
  EXPECT_EQ(aplicadas.size(), guardadas.size());
  // A kill interrupts at most the one request in flight: only that one is sent again.
  EXPECT_LE(nuvem.repeticoes(), static_cast<std::size_t>(total_voltas));
  std::printf(
      "[ figure ] %d SIGKILL rounds in %.1f s: %zu enqueues answered 201, %zu stored, %zu "
      "applied by the cloud, %zu replays of a key\n",
      total_voltas, std::chrono::duration<double>(fim_voltas - inicio).count(), respondidas.size(),
      guardadas.size(), aplicadas.size(), nuvem.repeticoes());
  EXPECT_TRUE(p.terminar()) << p.diagnostico();
  EXPECT_EQ(p.sobreviventes(PRAZO_SOBREVIVENTES), std::vector<Sobrevivente>{});
  teste::restantes_apos(5s);
}

// The processes that hold the socket listening on 127.0.0.1:<porta>.
std::set<pid_t> donos_da_escuta(std::uint16_t porta) {
  std::ifstream tabela("/proc/net/tcp");
  std::string linha, inode;
  std::getline(tabela, linha);
  char local[64];
  std::snprintf(local, sizeof local, "0100007F:%04X", porta);
  while (std::getline(tabela, linha)) {
    std::istringstream campos(linha);
    std::string n, origem, destino, estado, filas, relogio, repeticoes, uid, espera, i;
    campos >> n >> origem >> destino >> estado >> filas >> relogio >> repeticoes >> uid >> espera >>
        i;
    if (origem == local && estado == "0A") inode = i;
  }
  std::set<pid_t> donos;
  if (inode.empty()) return donos;
  const std::string alvo = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& processo : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string nome = processo.path().filename();
    if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& fd : std::filesystem::directory_iterator(processo.path() / "fd", ec))
      if (std::filesystem::read_symlink(fd.path(), ec).string() == alvo)
        donos.insert(std::stoi(nome));
  }
  return donos;
}

// `raiz` and every process below it, found through the parents in /proc.
std::set<pid_t> arvore_de(pid_t raiz) {
  std::map<pid_t, std::vector<pid_t>> filhos;
  std::error_code ec;
  for (const auto& processo : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string nome = processo.path().filename();
    if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(processo.path() / "stat");
    const std::string linha((std::istreambuf_iterator<char>(stat)), {});
    const auto fecho = linha.rfind(')');
    char estado = 0;
    int pai = 0;
    if (fecho == std::string::npos ||
        std::sscanf(linha.c_str() + fecho + 1, " %c %d", &estado, &pai) != 2)
      continue;
    filhos[pai].push_back(std::stoi(nome));
  }
  std::set<pid_t> arvore;
  std::vector<pid_t> por_ver = {raiz};
  while (!por_ver.empty()) {
    const pid_t pid = por_ver.back();
    por_ver.pop_back();
    if (!arvore.insert(pid).second) continue;
    for (const pid_t f : filhos[pid]) por_ver.push_back(f);
  }
  return arvore;
}

TEST(MorteSubita, NoProcessTheProgramStartsHoldsItsListenerOrOutlivesItWithIt) {
  teste::adotar_orfaos();
  PastaTemporaria casa;
  namespace fs = std::filesystem;
  // A URL opener that leaves a process behind, as a browser started from it does.
  fs::create_directories(casa.caminho() / "bin");
  const fs::path abridor = casa.caminho() / "bin" / "xdg-open";
  const fs::path aberto = casa.caminho() / "aberto.txt";
  // The stand-in browser writes down its pid, so that only its own tree is let go below.
  const fs::path navegador = casa.caminho() / "navegador.pid";
  std::ofstream(abridor) << "#!/bin/sh\nsh -c 'echo $$ > \"" << navegador.string()
                         << ".novo\"; mv \"" << navegador.string() << ".novo\" \""
                         << navegador.string() << "\"; exec sleep 60' &\necho \"$@\" > '"
                         << aberto.string() << "'\n";
  fs::permissions(abridor, fs::perms::owner_all);
  testing::FakeCloud cloud;
  OpcoesPrograma opcoes;
  opcoes.cloud_url = cloud.url();
  opcoes.extra["PATH"] = (casa.caminho() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
  ProgramaE2E p(casa.caminho(), opcoes);
  ASSERT_TRUE(p.iniciar()) << p.diagnostico();
  const auto r = p.pedir("POST", "/api/abrir-navegador", R"({"url":"https://exemplo.ao/"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->estado, 200) << r->corpo;
  ASSERT_TRUE(teste::esperar_ate(10s, [&] { return fs::exists(aberto) && fs::exists(navegador); }));
  pid_t pid_navegador = 0;
  std::ifstream(navegador) >> pid_navegador;
  ASSERT_GT(pid_navegador, 0);
  // By now the web view's processes run too (the window shows its page).
  ASSERT_TRUE(teste::esperar_ate(
      PRAZO_ARRANQUE, [] { return teste::estado_janela_x("Pratovia") == "IsViewable"; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(donos_da_escuta(p.porta()), std::set<pid_t>{p.processo().pid});

  const std::uint16_t porta = p.porta();
  p.matar();
  Ligacao depois(porta, 2s);
  EXPECT_FALSE(depois.ligada()) << "the program's listener lives on in a process it started";
  // What the opener started (the stand-in browser) is the user's and may stay: its own tree,
  // and nothing else, is let go (ended here) before the program's survivors are counted.
  for (const pid_t pid : arvore_de(pid_navegador)) ::kill(pid, SIGKILL);
  EXPECT_EQ(p.sobreviventes(PRAZO_SOBREVIVENTES), std::vector<Sobrevivente>{});
  teste::restantes_apos(0ms);
}

}  // namespace
}  // namespace pratovia::e2e
