// The numbers of the parameters read by tm_get_parameter and stored by
// tm_set_parameter, shared by the configuration layer, the domain
// connection and the chooser.
#ifndef TMCLIENT_PARAMETER_NUMBERS_H
#define TMCLIENT_PARAMETER_NUMBERS_H

namespace tm_parameter {

enum Number : int {
    kHome = 0,        // $HOME
    kClientHome = 1,  // $VELDAN_Pelgo_Client_Home
    kSite = 2,        // the default site (stored only)
    kServer = 3,      // $VELDAN_Server, else the default site's server
    kPort = 4,        // $VELDAN_TM, else the default site's port
    kThreaded = 5,    // $VELDAN_SERVER_THREADED
    kLastFile = 6,    // the stream the chooser offers as the last file
};

}  // namespace tm_parameter

#endif
