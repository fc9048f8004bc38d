/* A provider whose init refuses: every other entry is left null, as no server may call
 * them before a successful init. */
#include <string.h>

#include "xelt.h"

static xelt_status_t refusing_init(xelt_t* gh, const xelt_init_args* args)
{
    (void)gh;
    (void)args;
    return XELT_NODE_FAIL;
}

int xelt_loader(xelt_t* hptr)
{
    if (hptr == NULL) return 22;
    memset(hptr, 0, sizeof(*hptr));
    hptr->version       = XELT_INTERFACE_VERSION;
    hptr->init          = &refusing_init;
    hptr->provider_name = "refusing";
    return 0;
}
