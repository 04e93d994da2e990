// A stand-in dashboard for the tests. DASHBOARD_TESTE_MODO sets its start:
//   "ja" (default) listens at once; "atraso:<ms>" listens after a delay; "nunca" never
//   listens; "sair" ends at once with an error.
// Pages: any path answers a page whose title is that path; /ponte calls the command bridge
// with the commands in ?c=name1,name2 (arguments in ?a=<json>) and puts the answers in its
// title after the text in ?n= and "#"; /anexo/<name> is an attachment download of that name.
const http = require("http");

const modo = process.env.DASHBOARD_TESTE_MODO || "ja";
console.log(`dashboard: inicio pid=${process.pid} porta=${process.env.PORT} ` +
            `host=${process.env.HOSTNAME} env=${process.env.NODE_ENV} cwd=${process.cwd()}`);
console.error(`dashboard: stderr pid=${process.pid}`);

if (modo === "sair") {
  console.error("dashboard: a sair");
  process.exit(3);
}

const paginaPonte = `<!doctype html><html><head><title>a chamar</title></head><body><script>
const q = new URLSearchParams(location.search);
const nomes = (q.get("c") || "").split(",");
const args = q.get("a") ? JSON.parse(q.get("a")) : {};
(async () => {
  const saidas = [];
  for (const n of nomes) {
    try { saidas.push("ok:" + JSON.stringify(await window.pratovia.invoke(n, args))); }
    catch (e) { saidas.push("erro:" + JSON.stringify(e)); }
  }
  document.title = (q.get("n") || "") + "#" + saidas.join("|");
})();
</script></body></html>`;

const servidor = http.createServer((pedido, resposta) => {
  const url = new URL(pedido.url, "http://localhost");
  if (url.pathname === "/ponte") {
    resposta.writeHead(200, {"Content-Type": "text/html; charset=utf-8"});
    resposta.end(paginaPonte);
    return;
  }
  if (url.pathname.startsWith("/anexo/")) {
    const nome = decodeURIComponent(url.pathname.slice("/anexo/".length));
    resposta.writeHead(200, {
      "Content-Type": "application/octet-stream",
      "Content-Disposition": `attachment; filename="${nome}"`,
    });
    resposta.end("conteudo de " + nome);
    return;
  }
  resposta.writeHead(200, {"Content-Type": "text/html; charset=utf-8"});
  resposta.end(`<!doctype html><title>${url.pathname}</title><p>${url.pathname}</p>`);
});

function ouvir() {
  servidor.listen(Number(process.env.PORT), process.env.HOSTNAME, () => {
    console.log(`dashboard: a ouvir ${process.env.PORT}`);
  });
}

if (modo === "nunca") {
  setInterval(() => {}, 1000);
} else if (modo.startsWith("atraso:")) {
  setTimeout(ouvir, Number(modo.slice("atraso:".length)));
} else {
  ouvir();
}
