// The web-view commands through the dispatcher, with a real store and an unreachable cloud.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/estado/configuracao.hpp"
#include "desktop/comandos.hpp"
#include "desktop/ponte.hpp"
#include "manifest/contexto.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/support/plataforma_falsa/ponte_gravadora.hpp"

namespace pratovia::desktop {
namespace {

using teste::Ambiente;

// Sends commands by name with JSON arguments and compares the text of the answers, including error
// texts word for word. Montagem holds the fixture, the application and a Ponte over a real store,
// and its chamar turns the callback's answer into a value the test can compare. Tests reach into
// the shared Ponte to set what a command should report, such as the dashboard port or the flag for
// a running synchronisation. The last test goes one layer further out, through the permission
// check and the main loop, where answers stay queued until the loop is run.
struct Montagem {
  Ambiente amb;
  // Members are initialised in the order declared, so amb has to stand before app, which is built
  // from its services. Destruction runs the other way and takes app down while the fixture still
  // exists.
  Aplicacao app{amb.servicos()};
  std::shared_ptr<Ponte> ponte;

  // With false, ponte stays null and nothing is registered, so a test that asks for this must not
  // use m.ponte.
  explicit Montagem(bool com_ponte = true) {
    if (!com_ponte) return;
    Configuracao c;
    // Port 1 on the loopback address normally has no listener, so requests to the cloud fail
    // without leaving the machine.
    c.cloud_url = "http://127.0.0.1:1";
    c.pasta_dados = amb.pasta_dados();
    std::filesystem::create_directories(c.pasta_dados);
    auto estado = criar_estado(std::move(c));
    EXPECT_TRUE(estado) << estado.error().texto();
    ponte = std::make_shared<Ponte>(std::move(*estado), 4318);
    app.gerir(ponte);
  }
  // The body of a destructor runs before the members are destroyed, so this call still finds app,
  // ponte and amb alive.
  ~Montagem() { app.parar_tempo_execucao(); }

  // Whether the name was taken, and the one answer ("ok:" or "erro:" then the text).
  std::pair<bool, std::string> chamar(const std::string& nome, std::string argumentos = "{}") {
    // Shared with the callback, so an answer arriving after the wait below has given up still
    // finds a live promise. A command that answered twice would make set_value throw.
    auto promessa = std::make_shared<std::promise<std::string>>();
    auto futuro = promessa->get_future();
    bool tomada =
        tratar_comando(app, nome, std::move(argumentos), [promessa](Resultado<std::string> r) {
          promessa->set_value(r ? "ok:" + *r : "erro:" + r.error().texto());
        });
    // A name that was not taken gives no answer to wait for; waiting would only use up the whole
    // timeout.
    if (!tomada) return {false, ""};
    // The question mark matches no expected answer, so a command that never answers fails its
    // check instead of hanging the run.
    if (futuro.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {true, "?"};
    return {true, futuro.get()};
  }
};

TEST(Comandos, ReadOnlyCommandsAnswerCompactJson) {
  Montagem m;
  EXPECT_EQ(m.chamar("desktop_porta", R"({"x":1})"), std::pair(true, std::string("ok:4318")));
  EXPECT_EQ(m.chamar("desktop_porta_dashboard"), std::pair(true, std::string("ok:null")));
  {
    // The block releases the lock before the next command runs; until a port is stored, the answer
    // is null.
    std::lock_guard lock(m.ponte->guarda_porta_dashboard);
    m.ponte->porta_dashboard = 4321;
  }
  EXPECT_EQ(m.chamar("desktop_porta_dashboard"), std::pair(true, std::string("ok:4321")));
  EXPECT_EQ(m.chamar("desktop_caminho_dados").second,
            "ok:\"" + (m.amb.pasta_dados() / "pratovia.zorv").string() + "\"");
}

TEST(Comandos, UnknownNamesAreNotTaken) {
  Montagem m;
  // Names match exactly: another case, a space on either side or the bare prefix is enough to be
  // refused.
  for (std::string nome : {"desktop_PORTA", " desktop_porta", "desktop_porta ", "desktop_", "x"}) {
    EXPECT_FALSE(m.chamar(nome).first) << nome;
  }
  EXPECT_EQ(texto_comando_desconhecido("x"), "Command x not found");
}

// The missing state is reported before the arguments are looked at: desktop_enfileirar gets {}
// here, without its required key, and still names the state.
TEST(Comandos, WithoutPonteEveryCommandNamesTheField) {
  Montagem m(false);
  for (std::string nome : {"desktop_porta", "desktop_porta_dashboard", "desktop_caminho_dados",
                           "desktop_estado", "desktop_sincronizar", "desktop_enfileirar"}) {
    EXPECT_EQ(m.chamar(nome).second, "erro:state not managed for field `ponte` on command `" +
                                         nome +
                                         "`. You must call `.manage()` before using this command");
  }
}

TEST(Comandos, EstadoAndSincronizarOffline) {
  Montagem m;
  // An array instead of an object does no harm, because this command takes no arguments.
  auto estado = m.chamar("desktop_estado", "[1,2]").second;
  // Only the start and the end of the answer are compared; the fields between them are left open.
  EXPECT_TRUE(estado.starts_with("ok:{\"pendentes\":0,\"erros\":0,")) << estado;
  EXPECT_NE(estado.find("\"online\":false,\"sincronizando\":false,\"versao\":\"0.5.0\","
                        "\"cloud_url\":\"http://127.0.0.1:1\"}"),
            std::string::npos)
      << estado;
  auto sinc = m.chamar("desktop_sincronizar").second;
  EXPECT_TRUE(sinc.starts_with("ok:{\"online\":false,")) << sinc;

  // Setting the flag by hand stands for a synchronisation already running. The command then
  // answers with zero counts and online true, although the cloud address is still the unreachable
  // one, so online in this answer does not prove a connection.
  m.ponte->estado.sincronizando->store(true);
  auto ocupado = m.chamar("desktop_sincronizar").second;
  EXPECT_TRUE(
      ocupado.starts_with("ok:{\"online\":true,\"enviadas\":0,\"falhadas\":0,"
                          "\"restantes\":0,\"mensagem\":\"Sincronização já em curso.\","))
      << ocupado;
  EXPECT_NE(m.chamar("desktop_estado").second.find("\"sincronizando\":true"), std::string::npos);
  // No real run owns the flag, so nothing else would clear it.
  m.ponte->estado.sincronizando->store(false);
}

TEST(Comandos, EnfileirarStoresAndAnswersTheOperation) {
  Montagem m;
  auto r = m.chamar("desktop_enfileirar", R"({"operacao":{"tipo":"pedido","rota":"pedidos"}})");
  // Only tipo and rota were given: the method becomes POST, the route gains its leading slash and
  // the other optional fields are null. The comparison stops at the opening quote of criado_em
  // because the time changes from run to run.
  ASSERT_TRUE(r.second.starts_with(
      R"(ok:{"id":1,"tipo":"pedido","entidade":null,"metodo":"POST","rota":"/pedidos",)"
      R"("payload":null,"token":null,"utilizador_id":null,"chave_idempotencia":null,)"
      R"("id_local":null,"estado":"pendente","tentativas":0,"ultimo_erro":null,"criado_em":")"))
      << r.second;

  struct Caso {
    std::string operacao;
    std::string esperado;  // a piece of the answer
  };
  // The method is put in upper case, and POST stands in only for an absent one: an empty method
  // stays empty. A route without a leading slash gains one and is not trimmed, so three spaces
  // become a slash and three spaces. A payload keeps its JSON type, string or object, and unknown
  // keys are ignored. The array form is positional, and its missing tail is filled with null.
  const Caso casos[] = {
      {R"({"tipo":"t","rota":"/a","metodo":"patch"})", R"("metodo":"PATCH","rota":"/a")"},
      {R"({"tipo":"t","rota":"/a","metodo":""})", R"("metodo":"","rota":"/a")"},
      {R"({"tipo":"t","rota":""})", R"("rota":"/","payload")"},
      {R"({"tipo":"t","rota":"   "})", R"("rota":"/   ","payload")"},
      {R"({"tipo":"t","rota":"/x","payload":"{\"a\":1}"})", R"("payload":"{\"a\":1}")"},
      {R"({"tipo":"t","rota":"/x","payload":{"a":[1]}})", R"("payload":{"a":[1]})"},
      {R"({"tipo":"t","rota":"/x","outra":5})", R"("tipo":"t")"},
      {R"(["t",null,"put","r"])", R"("entidade":null,"metodo":"PUT","rota":"/r","payload":null)"},
  };
  for (const auto& c : casos) {
    auto a = m.chamar("desktop_enfileirar", R"({"operacao":)" + c.operacao + "}").second;
    EXPECT_TRUE(a.starts_with("ok:")) << c.operacao << " -> " << a;
    EXPECT_NE(a.find(c.esperado), std::string::npos) << c.operacao << " -> " << a;
  }
}

TEST(Comandos, EnfileirarRefusalsStoreNothing) {
  Montagem m;
  const std::string p = "erro:invalid args `operacao` for command `desktop_enfileirar`: ";
  // A missing key and a null value give different errors, and an array at the top level counts as
  // having no key. Field names are case-sensitive, and when both required fields are absent tipo
  // is the one named. An explicit null for metodo is refused, although leaving it out is fine.
  // Three array elements end before rota, the fourth field, and ten are one more than the nine
  // fields.
  const std::pair<std::string, std::string> casos[] = {
      {R"({})", "command desktop_enfileirar missing required key operacao"},
      {R"([1])", "command desktop_enfileirar missing required key operacao"},
      {R"({"operacao":null})", "invalid type: null, expected struct NovaOperacao"},
      {R"({"operacao":"x"})", "invalid type: string \"x\", expected struct NovaOperacao"},
      {R"({"operacao":{"rota":"/a"}})", "missing field `tipo`"},
      {R"({"operacao":{}})", "missing field `tipo`"},
      {R"({"operacao":{"Tipo":"t","rota":"/a"}})", "missing field `tipo`"},
      {R"({"operacao":{"tipo":"t"}})", "missing field `rota`"},
      {R"({"operacao":{"tipo":"t","rota":"/a","metodo":null}})",
       "invalid type: null, expected a string"},
      {R"({"operacao":{"tipo":"t","rota":"/a","entidade":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"operacao":["t",null,"put"]})",
       "invalid length 3, expected struct NovaOperacao with 9 elements"},
      {R"({"operacao":["t",null,"put","r",null,null,null,null,null,null]})",
       "invalid length 10, expected fewer elements in array"},
  };
  // All cases share one store, so the check of the id at the end covers every refusal.
  for (const auto& [argumentos, razao] : casos) {
    EXPECT_EQ(m.chamar("desktop_enfileirar", argumentos).second, p + razao) << argumentos;
  }
  // Nothing was stored: the next operation still gets id 1.
  auto r = m.chamar("desktop_enfileirar", R"({"operacao":{"tipo":"t","rota":"/a"}})").second;
  EXPECT_TRUE(r.starts_with(R"(ok:{"id":1,)")) << r;
}

TEST(Comandos, ConcurrentEnqueuesGetDistinctIds) {
  Montagem m;
  // The async policy forces a second thread; without it the call could be put off until get() and
  // the two would never overlap.
  auto um = std::async(std::launch::async, [&] {
    return m.chamar("desktop_enfileirar", R"({"operacao":{"tipo":"t","rota":"/a"}})").second;
  });
  auto dois = m.chamar("desktop_enfileirar", R"({"operacao":{"tipo":"t","rota":"/b"}})").second;
  auto a = um.get();
  ASSERT_TRUE(a.starts_with("ok:{\"id\":") && dois.starts_with("ok:{\"id\":")) << a << dois;
  // The first 12 characters reach just past a one-digit id, as in ok:{"id":1," so this compares
  // the ids. Whole answers would differ anyway because of their routes.
  EXPECT_NE(a.substr(0, 12), dois.substr(0, 12));
}

}  // namespace
}  // namespace pratovia::desktop

namespace pratovia::desktop {
namespace {

// The bridge's program side with a recording bridge: the permission check, then the
// dispatcher, every answer through the main loop.
TEST(ChamadaPonte, OwnPagesReachEveryNameAndAnswersWaitForTheLoop) {
  teste::Ambiente amb;
  auto servicos = amb.servicos();
  auto contexto = manifesto::gerar_contexto();
  ASSERT_TRUE(contexto);
  servicos.contexto = *contexto;
  Aplicacao app(std::move(servicos));
  // An empty shared state is enough, since the only command that gets through answers with the
  // port held by Ponte.
  app.gerir(std::make_shared<Ponte>(EstadoPartilhado{}, 4318));
  plataforma::PonteGravadora ponte;
  auto tratador = [&](plataforma::ChamadaPonte c, plataforma::ResponderPonte r) {
    tratar_chamada_ponte(app, std::move(c), std::move(r));
  };
  const std::string propria = "pratovia://localhost/index.html";
  ponte.chamar(tratador, {"desktop_porta", "{}", propria, "principal"});
  // The permission check lets any name through from the program's own page, so an unknown one gets
  // as far as the dispatcher and is reported as not found, not as forbidden.
  ponte.chamar(tratador, {"desktop_nada", "{}", propria, "principal"});
  // The same host name under http is a different origin and is refused like an outside site.
  ponte.chamar(tratador, {"desktop_porta", "{}", "http://localhost:4321/", "principal"});
  ponte.chamar(tratador, {"desktop_porta", "{}", "https://exemplo.ao/", "principal"});
  EXPECT_TRUE(ponte.respostas().empty());  // nothing answers off the main loop
  amb.laco->correr_pendentes();
  // Answers keep the order of the calls, and error texts arrive as JSON strings, quotes included.
  EXPECT_EQ(ponte.respostas(),
            (std::vector<std::string>{"ok:4318", "erro:\"Command desktop_nada not found\"",
                                      "erro:\"Command desktop_porta not allowed by ACL\"",
                                      "erro:\"Command desktop_porta not allowed by ACL\""}));
}

}  // namespace
}  // namespace pratovia::desktop
