/*
 * Draws the program's icon as RGBA pixels by point sampling, with no image file behind it. Each
 * pixel averages a grid of sample points, and each point gets its colour from layers laid over one
 * another, from the navy plate up to the white bars. Loading the default icon picks one side from
 * the group, draws it, and resamples it by area when the requested size differs. The window's icon
 * list starts with that image and draws the remaining sides directly.
 */
#include "manifest/icone.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pratovia::manifesto {

namespace {

// Channels run from 0 to 255 but stay fractional, so blending and summing lose nothing until
// byte() rounds.
struct Cor {
  double r, g, b;
};

Cor misturar(Cor a, Cor b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

constexpr Cor NAVY = {2, 19, 68};            // #021344
constexpr Cor LARANJA = {255, 138, 60};      // the page's orange glow
constexpr Cor AZUL = {42, 77, 255};          // the page's blue glow
constexpr Cor TILE_INICIO = {255, 156, 85};  // #ff9c55
constexpr Cor TILE_FIM = {255, 139, 62};     // #ff8b3e
constexpr Cor BRANCO = {255, 255, 255};
constexpr Cor BARRA = {255, 251, 248};  // #fffbf8

// Signed distance to a rounded rectangle centred at (cx, cy); negative inside.
double dist_retangulo(double x, double y, double cx, double cy, double meia_l, double meia_a,
                      double raio) {
  // qx and qy are measured from the rectangle left after shrinking each half side by raio. A point
  // past it both ways lies in a corner, where hypot gives the distance to the corner circle's
  // centre; the min term supplies the negative depth inside.
  double qx = std::abs(x - cx) - (meia_l - raio);
  double qy = std::abs(y - cy) - (meia_a - raio);
  double fora = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return fora + std::min(std::max(qx, qy), 0.0) - raio;
}

// A horizontal pill (round ends) of the given width and height centred at (cx, cy).
bool dentro_pilula(double x, double y, double cx, double cy, double largura, double altura) {
  double r = altura / 2;
  return dist_retangulo(x, y, cx, cy, largura / 2, r, r) <= 0;
}

// Smooth step from 0 at borda0 to 1 at borda1, flat at both ends, so a glow fades out without a
// visible rim. The borders must differ, as their difference is the divisor.
double suave(double borda0, double borda1, double v) {
  double t = std::clamp((v - borda0) / (borda1 - borda0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// Holds what is fixed for one side length, so that cor() can be asked for many points. The grid
// flags are indexed by pixel, while the shapes are tested at fractional positions.
struct Camadas {
  double s;
  std::vector<bool> coluna_grelha, linha_grelha;

  explicit Camadas(std::uint32_t lado)
      : s(lado), coluna_grelha(lado, false), linha_grelha(lado, false) {
    // Twelve one-pixel lines each way, dividing the side into 13 equal cells.
    for (int k = 1; k <= 12; ++k) {
      // For side 32 the first line falls on floor(32 / 13) = 2 and the last on floor(384 / 13) =
      // 29.
      auto i = static_cast<std::uint32_t>(std::floor(k * s / 13));
      if (i < lado) coluna_grelha[i] = linha_grelha[i] = true;
    }
  }

  // The colour at point (x, y) in pixels, or nothing outside the plate.
  bool cor(double x, double y, std::uint32_t px, std::uint32_t py, Cor& c) const {
    // Returning false leaves c unset, so the caller must not read it for such a point.
    if (dist_retangulo(x, y, s / 2, s / 2, s / 2, s / 2, 0.22 * s) > 0) return false;
    double u = x / s, v = y / s;

    // Navy plate with an orange glow up on the right and a blue one in the lower left.
    c = NAVY;
    double d_laranja = std::hypot((u - 0.80) / 0.9, (v - 0.18) / 0.7);
    // At the glow's centre the weight is 0.33, taking red from 2 to 2 + 253 * 0.33 = 85.5; from
    // distance 0.6 outwards it is 0.
    c = misturar(c, LARANJA, 0.33 * (1 - suave(0.0, 0.6, d_laranja)));
    double d_azul = std::hypot(u / 0.8, (v - 1.0) / 0.6);
    c = misturar(c, AZUL, 0.27 * (1 - suave(0.0, 0.62, d_azul)));
    // Chosen by whole pixel, so all samples of a pixel agree and the lines stay one pixel wide at
    // every size.
    if (coluna_grelha[px] || linha_grelha[py]) c = misturar(c, BRANCO, 0.01);

    // The tile, its gloss and the three bars.
    double lado_tile = 0.62 * s;
    if (dist_retangulo(x, y, s / 2, s / 2, lado_tile / 2, lado_tile / 2, 0.125 * s) <= 0) {
      // 0.19 is the tile's left and top edge, 0.5 - 0.31. t runs along the diagonal from 0 at the
      // top left corner to 1 at the bottom right.
      double t = ((x - 0.19 * s) + (y - 0.19 * s)) / (2 * lado_tile);
      c = misturar(TILE_INICIO, TILE_FIM, std::clamp(t, 0.0, 1.0));
      if (dentro_pilula(x, y, s / 2, 0.2637 * s, 0.47 * s, 0.035 * s))
        c = misturar(c, BRANCO, 0.14);
      for (double meio : {0.406, 0.5, 0.594})
        if (dentro_pilula(x, y, s / 2, meio * s, 0.28 * s, 0.045 * s)) c = BARRA;
    }
    return true;
  }
};

std::uint8_t byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

IconImage desenhar_icone(std::uint32_t lado) {
  // Side 0 ends the process, so callers must rule it out, as icones_janela does.
  if (lado == 0) std::abort();
  Camadas camadas(lado);
  // Small images get more samples: their edges are most of the picture.
  const int n = lado <= 48 ? 8 : 4;
  // The product is taken in size_t so that it cannot wrap at 32 bits. The zero fill leaves pixels
  // that no sample hits fully transparent.
  IconImage img{std::vector<std::uint8_t>(std::size_t{lado} * lado * 4), lado, lado};
  for (std::uint32_t py = 0; py < lado; ++py) {
    for (std::uint32_t px = 0; px < lado; ++px) {
      double ar = 0, ag = 0, ab = 0, aa = 0;
      for (int sy = 0; sy < n; ++sy) {
        for (int sx = 0; sx < n; ++sx) {
          Cor c;
          // Samples sit at the centres of an n by n grid inside the pixel; for n = 4 the offsets
          // are 0.125, 0.375, 0.625 and 0.875.
          if (camadas.cor(px + (sx + 0.5) / n, py + (sy + 0.5) / n, px, py, c)) {
            ar += c.r;
            ag += c.g;
            ab += c.b;
            aa += 1;
          }
        }
      }
      std::uint8_t* p = &img.rgba[(std::size_t{py} * lado + px) * 4];
      if (aa > 0) {
        // Colour is averaged over the hits only, so plate edges do not darken; coverage goes into
        // alpha alone. With n = 8 and 16 hits, alpha is 255 * 16 / 64 = 63.75, stored as 64.
        p[0] = byte(ar / aa);
        p[1] = byte(ag / aa);
        p[2] = byte(ab / aa);
        p[3] = byte(255 * aa / (n * n));
      }
    }
  }
  return img;
}

IconImage redimensionar_icone(const IconImage& origem, std::uint32_t largura,
                              std::uint32_t altura) {
  IconImage r{std::vector<std::uint8_t>(std::size_t{largura} * altura * 4), largura, altura};
  // Source pixels per target pixel. From 48 to 40 it is 1.2, so target column 1 spans 1.2 to 2.4
  // and takes 0.8 of source column 1 and 0.4 of column 2.
  const double fx = static_cast<double>(origem.width) / largura;
  const double fy = static_cast<double>(origem.height) / altura;
  for (std::uint32_t y = 0; y < altura; ++y) {
    double y0 = y * fy, y1 = (y + 1) * fy;
    for (std::uint32_t x = 0; x < largura; ++x) {
      double x0 = x * fx, x1 = (x + 1) * fx;
      double soma[4] = {0, 0, 0, 0}, area = 0;
      for (auto sy = static_cast<std::uint32_t>(y0); sy < origem.height && sy < y1; ++sy) {
        double cy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        for (auto sx = static_cast<std::uint32_t>(x0); sx < origem.width && sx < x1; ++sx) {
          double cx = std::min<double>(sx + 1, x1) - std::max<double>(sx, x0);
          const std::uint8_t* p = &origem.rgba[(std::size_t{sy} * origem.width + sx) * 4];
          // Colours are weighted by alpha as well as by overlap, and divided by the summed alpha
          // below to return to straight alpha.
          double peso = cx * cy, a = p[3] / 255.0;
          soma[0] += p[0] * a * peso;
          soma[1] += p[1] * a * peso;
          soma[2] += p[2] * a * peso;
          soma[3] += a * peso;
          area += peso;
        }
      }
      std::uint8_t* d = &r.rgba[(std::size_t{y} * largura + x) * 4];
      if (soma[3] > 0) {
        d[0] = byte(soma[0] / soma[3]);
        d[1] = byte(soma[1] / soma[3]);
        d[2] = byte(soma[2] / soma[3]);
        d[3] = byte(255 * soma[3] / area);
      }
    }
  }
  return r;
}

std::expected<IconImage, std::string> carregar_icone_padrao(int largura_sistema, int altura_sistema,
                                                            std::span<const std::uint32_t> grupo) {
  if (grupo.empty()) return std::unexpected(std::string("the icon group 32512 holds no image"));
  auto largura = static_cast<std::uint32_t>(largura_sistema > 0 ? largura_sistema : 32);
  auto altura = static_cast<std::uint32_t>(altura_sistema > 0 ? altura_sistema : 32);

  std::uint32_t pedido = std::max(largura, altura);
  // Starting from the largest side gives the fallback when none reaches pedido. With the default
  // group, 40 x 20 asks for 40 and draws 48, while 300 x 300 draws 256 and scales it up.
  std::uint32_t escolhido = *std::ranges::max_element(grupo);
  for (std::uint32_t lado : grupo)
    if (lado >= pedido && lado < escolhido) escolhido = lado;

  IconImage imagem = desenhar_icone(escolhido);
  if (imagem.width == largura && imagem.height == altura) return imagem;
  return redimensionar_icone(imagem, largura, altura);
}

std::vector<IconImage> icones_janela(const std::optional<IconImage>& padrao,
                                     std::span<const std::uint32_t> grupo) {
  std::vector<IconImage> icones;
  if (!padrao) return icones;
  icones.push_back(*padrao);
  std::vector<std::uint32_t> lados(grupo.begin(), grupo.end());
  std::ranges::sort(lados);
  // unique only drops neighbouring duplicates, so the sort has to come first.
  lados.erase(std::ranges::unique(lados).begin(), lados.end());
  for (std::uint32_t lado : lados)
    if (lado != 0 && !(lado == padrao->width && lado == padrao->height))
      icones.push_back(desenhar_icone(lado));
  return icones;
}

}  // namespace pratovia::manifesto
