// The HTTP library's own limit: a server that answers POST /CheckRun with "OK"
// and nothing else, with the library's defaults apart from TCP_NODELAY.
// Stops on SIGTERM, SIGINT or POST /StopServer.
//
//   minimal_server <port>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <httplib.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);

    // The signals are taken synchronously by a waiting thread, so stop() never
    // runs inside a signal handler. Blocked before any thread starts, so the
    // pool threads inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::Server svr;
    svr.set_tcp_nodelay(true);
    svr.Post("/CheckRun", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("OK", "text/plain");
    });
    svr.Post("/StopServer", [&svr](const httplib::Request&, httplib::Response&) { svr.stop(); });

    if (!svr.bind_to_port("127.0.0.1", port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::atomic<bool> signalled{false};
    std::thread signalWaiter([&svr, &signalled, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        signalled = true;
        svr.stop();
    });
    svr.listen_after_bind();

    // Stopped by the route: wake the waiter so that it can be joined.
    if (!signalled) {
        pthread_kill(signalWaiter.native_handle(), SIGTERM);
    }
    signalWaiter.join();
    return 0;
}
