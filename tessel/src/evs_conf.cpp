// Key texts, defaults and minimums of the EVS settings, and their registration.
//
// The defaults satisfy every range the EVS layer checks at construction: the inactive
// check period stays below half the suspect timeout, the keepalive period below a third
// of it, and the install timeout (half the inactive timeout unless set) is not below
// the keepalive period.
#include "tessel/conf.hpp"

namespace tessel {

const std::string Conf::EvsVersion("evs.version");
const std::string Conf::EvsDebugLogMask("evs.debug_log_mask");
const std::string Conf::EvsInfoLogMask("evs.info_log_mask");
const std::string Conf::EvsViewForgetTimeout("evs.view_forget_timeout");
const std::string Conf::EvsInactiveTimeout("evs.inactive_timeout");
const std::string Conf::EvsSuspectTimeout("evs.suspect_timeout");
const std::string Conf::EvsInactiveCheckPeriod("evs.inactive_check_period");
const std::string Conf::EvsKeepalivePeriod("evs.keepalive_period");
const std::string Conf::EvsInstallTimeout("evs.install_timeout");
const std::string Conf::EvsJoinRetransPeriod("evs.join_retrans_period");
const std::string Conf::EvsStatsReportPeriod("evs.stats_report_period");
const std::string Conf::EvsCausalKeepalivePeriod("evs.causal_keepalive_period");
const std::string Conf::EvsDelayMargin("evs.delay_margin");
const std::string Conf::EvsDelayedKeepPeriod("evs.delayed_keep_period");
const std::string Conf::EvsMaxInstallTimeouts("evs.max_install_timeouts");
const std::string Conf::EvsSendWindow("evs.send_window");
const std::string Conf::EvsUserSendWindow("evs.user_send_window");
const std::string Conf::EvsUseAggregate("evs.use_aggregate");
const std::string Conf::EvsAutoEvict("evs.auto_evict");
const std::string Conf::EvsEvict("evs.evict");

const std::string Defaults::EvsViewForgetTimeout("PT24H");
const std::string Defaults::EvsViewForgetTimeoutMin("PT1S");
const std::string Defaults::EvsInactiveTimeout("PT15S");
const std::string Defaults::EvsInactiveTimeoutMin("PT0.1S");
const std::string Defaults::EvsSuspectTimeout("PT5S");
const std::string Defaults::EvsSuspectTimeoutMin("PT0.1S");
const std::string Defaults::EvsInactiveCheckPeriod("PT0.5S");
const std::string Defaults::EvsRetransPeriod("PT1S");
const std::string Defaults::EvsRetransPeriodMin("PT0.01S");
const std::string Defaults::EvsJoinRetransPeriod("PT1S");
const std::string Defaults::EvsStatsReportPeriod("PT1M");
const std::string Defaults::EvsStatsReportPeriodMin("PT1S");
const std::string Defaults::EvsDelayMargin("PT1S");
const std::string Defaults::EvsDelayedKeepPeriod("PT30S");
const std::string Defaults::EvsMaxInstallTimeouts("3");
const std::string Defaults::EvsSendWindow("4");
const std::string Defaults::EvsSendWindowMin("1");
const std::string Defaults::EvsUserSendWindow("2");
const std::string Defaults::EvsUserSendWindowMin("1");
const std::string Defaults::EvsAutoEvict("0");

void Conf::register_evs_params(ov::Config& conf)
{
    conf.add(EvsVersion, "0");
    conf.add(EvsDebugLogMask, "0x1");
    conf.add(EvsInfoLogMask, "0x0");
    conf.add(EvsViewForgetTimeout, Defaults::EvsViewForgetTimeout);
    conf.add(EvsInactiveTimeout, Defaults::EvsInactiveTimeout);
    conf.add(EvsSuspectTimeout, Defaults::EvsSuspectTimeout);
    conf.add(EvsInactiveCheckPeriod, Defaults::EvsInactiveCheckPeriod);
    conf.add(EvsKeepalivePeriod, Defaults::EvsRetransPeriod);
    // Derived from the inactive timeout unless set.
    conf.add(EvsInstallTimeout);
    conf.add(EvsJoinRetransPeriod, Defaults::EvsJoinRetransPeriod);
    conf.add(EvsStatsReportPeriod, Defaults::EvsStatsReportPeriod);
    // Follows the keepalive period; the layer writes it back.
    conf.add(EvsCausalKeepalivePeriod);
    conf.add(EvsDelayMargin, Defaults::EvsDelayMargin);
    conf.add(EvsDelayedKeepPeriod, Defaults::EvsDelayedKeepPeriod);
    conf.add(EvsMaxInstallTimeouts, Defaults::EvsMaxInstallTimeouts);
    conf.add(EvsSendWindow, Defaults::EvsSendWindow);
    conf.add(EvsUserSendWindow, Defaults::EvsUserSendWindow);
    conf.add(EvsUseAggregate, "true");
    conf.add(EvsAutoEvict, Defaults::EvsAutoEvict);
    // Run-time only: a UUID to evict, or empty to unevict all.
    conf.add(EvsEvict);
}

} // namespace tessel
