/*
 * Builds the peer router by wrapping each route's handler in panic recovery, request validation
 * and rate limiting, and adds header HMAC to /health only when it is enabled.
 */
#include "peer_http/routes.h"

#include "base/log.h"
#include "peer_http/layers.h"

#include "distribution/installer_cache.h"
#include "distribution/site_relay.h"
#include "rescue/self_rescue_handler.h"

namespace tb::peer {

std::shared_ptr<const http::Router> SetupHardenedRoutes(const config::Config& cfg) {
  bool hmac = getHMACEnabled();
  auto router = std::make_shared<http::Router>();
  // withRecover is the outermost layer, so it encloses validation, rate limiting and the handler
  // itself.
  auto chain = [](http::Handler h) { return withRecover(validationMiddleware(rateLimitMiddleware(std::move(h)))); };

  http::Handler health = handleHealth(cfg);
  // The HMAC layer wraps the health handler directly, so it sits inside the shared rate-limit and
  // validation layers.
  if (hmac) health = hmacAuthMiddleware(cfg.APIKey, std::move(health));
  router->handle("/health", chain(std::move(health)));
  router->handle("/recover", chain(handleRecover(cfg)));
  router->handle("/self-rescue", chain(rescue::handleSelfRescue(cfg)));
  router->handle("/cached-installer/", chain(dist::handleCachedInstaller(cfg)));
  // Artifacts use the site relay's own rate limiter in place of the shared one and keep the same
  // outer layers.
  router->handle("/site-relay/artifacts/",
                 withRecover(validationMiddleware(dist::siteRelayRateLimitMiddleware(dist::handleSiteRelayArtifact(cfg)))));

  if (hmac) TB_LOG("[sc3] rate-limit+validation on all routes; header HMAC on /health only");
  else TB_LOG("[sc3] rate-limit+validation on all routes (set TB_RECOVER_HMAC_ENABLED=true for /health header HMAC)");
  return router;
}

}  // namespace tb::peer
