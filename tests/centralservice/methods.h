// Full method names of the calls the test central service serves, as they
// travel in the :path header.
#ifndef KELTO_TESTS_CENTRALSERVICE_METHODS_H_
#define KELTO_TESTS_CENTRALSERVICE_METHODS_H_

namespace kelto::centralservice::methods {

inline constexpr char kNewSession[] = "/com.kelto.agent.v1.session.API/NewSession";
inline constexpr char kSyncTrustBundles[] = "/com.kelto.agent.v1.agent.API/SyncTrustBundles";
inline constexpr char kMintX509SVID[] = "/com.kelto.agent.v1.agent.API/MintX509SVID";
inline constexpr char kMintJWTSVID[] = "/com.kelto.agent.v1.agent.API/MintJWTSVID";
inline constexpr char kMintWITSVID[] = "/com.kelto.agent.v1.agent.API/MintWITSVID";
inline constexpr char kPullResources[] = "/com.kelto.private.common.api.resource.v1.Source/PullResources";
inline constexpr char kHealthCheck[] = "/grpc.health.v1.Health/Check";
inline constexpr char kHealthWatch[] = "/grpc.health.v1.Health/Watch";

}  // namespace kelto::centralservice::methods

#endif  // KELTO_TESTS_CENTRALSERVICE_METHODS_H_
