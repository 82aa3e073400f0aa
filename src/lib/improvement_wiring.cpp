/*
 * Links the cloud runtime to the improvement queue and uploader. The current hooks are copied, two
 * are replaced and the whole set is stored back, so hooks set earlier for other purposes are kept.
 */
#include "lib/improvement_wiring.hpp"

#include "improvement/queue.hpp"
#include "improvement/uploader.hpp"
#include "quib_cloud/runtime.hpp"

namespace velto::app {

void install_improvement_hooks() {
  quib_cloud::Hooks h = quib_cloud::hooks();
  h.start_improvement_uploader = [](const platform::shell::AppHandle& app) { improve::start_uploader(app); };
  h.drop_improvement_queue = [] { improve::drop_queue(); };
  quib_cloud::set_hooks(std::move(h));
}

void capture_improvement_sample(const platform::shell::AppHandle& app, const actions::ImprovementSample& sample,
                                const actions::FocusedApp& context) {
  improve::capture_sample(app, sample, context);
}

}  // namespace velto::app
