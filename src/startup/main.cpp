// Kestrum DNS: an authoritative-only DNS server. No command line; fixed paths.
#include "startup/log.hpp"
#include "store/database.hpp"

int main() {
    using namespace kestrum;
    static Logger log;  // the process log, alive until exit
    log.printf("[DNS] Kestrum Standalone DNS Server Starting...");

    static store::DatabaseCache databases;
    store::Database* recordDatabase = store::initDnsDb(databases, log);
    (void)recordDatabase;
    return 0;
}
