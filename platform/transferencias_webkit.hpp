#pragma once

// WebKitGTK's downloads handed to a web view's download handler. The web context announces
// every download; one that a view with a handler started is asked about at its request
// (WebKit's decide-destination, answered from the main loop right after, so that a dialog the
// handler shows does not run inside WebKit's signal) and reported once it has ended (failed
// or not, then finished). Downloads of other views keep WebKit's own behaviour.

#include "platform/janela_gtk.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace pratovia::plataforma {

// Once per web context, before its first view loads anything.
void escutar_transferencias(WebKitWebContext* web);

// Gives the view's downloads to `tratador`; an empty one takes the view's handler away.
// Main thread.
void definir_tratador_vista(WebKitWebView* vista, TratadorTransferencia tratador);

}  // namespace pratovia::plataforma
