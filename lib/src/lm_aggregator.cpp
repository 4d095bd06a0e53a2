// The public aggregator classes: each owns one implementation object, built on the shared
// face/body logic of lm_aggregator_core.h, and forwards every operation to it.
#include "lumora/lm_aggregator.h"

#include "lm_aggregator_core.h"

namespace lm {

// These two add nothing to the templates, so each public constructor builds them with the
// template's default constructor.
class Aggregator::AggregatorImpl : public TrackAggregation<Person> {};
class BodyAggregator::BodyAggregatorImpl : public TrackAggregation<Body> {};

// Inheriting the template's constructor lets the public constructor pass its maximum window
// duration straight through; the same holds for the three classes below.
class SlidingWindowAggregator::SlidingWindowAggregatorImpl : public SlidingWindow<Person> {
    using SlidingWindow::SlidingWindow;
};
class SlidingWindowBodyAggregator::SlidingWindowBodyAggregatorImpl : public SlidingWindow<Body> {
    using SlidingWindow::SlidingWindow;
};

class LastDetections::LastDetectionsImpl : public LatestPerTrack<Person> {
    using LatestPerTrack::LatestPerTrack;
};
class LastBodyDetections::LastBodyDetectionsImpl : public LatestPerTrack<Body> {
    using LatestPerTrack::LatestPerTrack;
};

// Destruction and moves are the owning pointer's; defined here, where the
// implementation type is complete.
#define LM_OWNING_SPECIAL_MEMBERS(Class)            \
    Class::~Class() = default;                      \
    Class::Class(Class&& other) noexcept = default; \
    Class& Class::operator=(Class&& other) noexcept = default;

// A moved-from object holds no implementation, so only destroying it or assigning to it is valid
// afterwards.
LM_OWNING_SPECIAL_MEMBERS(Aggregator)
LM_OWNING_SPECIAL_MEMBERS(BodyAggregator)
LM_OWNING_SPECIAL_MEMBERS(SlidingWindowAggregator)
LM_OWNING_SPECIAL_MEMBERS(SlidingWindowBodyAggregator)
LM_OWNING_SPECIAL_MEMBERS(LastDetections)
LM_OWNING_SPECIAL_MEMBERS(LastBodyDetections)

#undef LM_OWNING_SPECIAL_MEMBERS

// --- Aggregator ---

Aggregator::Aggregator() : mImpl(std::make_unique<AggregatorImpl>()) {}

// With a frame time, a track's silence is measured up to that time; without one, it is measured on
// the steady clock since the track's latest record.
void Aggregator::newDetections(const std::vector<Person>& persons, const std::optional<TimePoint>& now) {
    if (now)
        mImpl->newDetections(persons, *now);
    else
        mImpl->newDetections(persons);
}

// The summaries are copied out before the list is cleared, so with clean each finalised track is
// handed out once; without it, the same summaries come back on the next call.
std::vector<AggregatedPerson> Aggregator::getFinalizedAggregations(bool clean) {
    return mImpl->getFinalizedAggregations(clean);
}

// Tracks still open, summarised as they stand, with false positives left out and no finalisation
// test.
std::vector<AggregatedPerson> Aggregator::getOngoingAggregations() const { return mImpl->getOngoingAggregations(); }

// Open tracks first, then finalised ones; finalising removes a track from the open map, so no
// track appears in both lists.
std::vector<AggregatedPerson> Aggregator::getAllAggregations() const { return mImpl->getAllAggregations(); }

void Aggregator::cleanFinalizedAggregations() { mImpl->cleanFinalizedAggregations(); }

// Open tracks are dropped unsummarised, so their records are lost.
void Aggregator::cleanAll() { mImpl->cleanAll(); }

// Static: it uses no aggregator's state, and a track restarted under the same id gives a separate
// summary.
std::vector<AggregatedPerson> Aggregator::aggregateOffline(const std::vector<Person>& persons) {
    return AggregatorImpl::aggregateOffline(persons);
}

// --- BodyAggregator ---

BodyAggregator::BodyAggregator() : mImpl(std::make_unique<BodyAggregatorImpl>()) {}

void BodyAggregator::newDetections(const std::vector<Body>& bodies, const std::optional<TimePoint>& now) {
    if (now)
        mImpl->newDetections(bodies, *now);
    else
        mImpl->newDetections(bodies);
}

std::vector<AggregatedBody> BodyAggregator::getFinalizedAggregations(bool clean) {
    return mImpl->getFinalizedAggregations(clean);
}

std::vector<AggregatedBody> BodyAggregator::getOngoingAggregations() const { return mImpl->getOngoingAggregations(); }

std::vector<AggregatedBody> BodyAggregator::getAllAggregations() const { return mImpl->getAllAggregations(); }

void BodyAggregator::cleanFinalizedAggregations() { mImpl->cleanFinalizedAggregations(); }

void BodyAggregator::cleanAll() { mImpl->cleanAll(); }

std::vector<AggregatedBody> BodyAggregator::aggregateOffline(const std::vector<Body>& bodies) {
    return BodyAggregatorImpl::aggregateOffline(bodies);
}

// --- SlidingWindowAggregator ---

SlidingWindowAggregator::SlidingWindowAggregator(std::chrono::milliseconds maxWindowDuration)
    : mImpl(std::make_unique<SlidingWindowAggregatorImpl>(maxWindowDuration)) {}

// Expiry uses the system clock; a batch older than the newest stored record throws
// std::runtime_error, and the store keeps only its pruned state.
void SlidingWindowAggregator::newDetections(const std::vector<Person>& persons) { mImpl->newDetections(persons); }

void SlidingWindowAggregator::newDetections(const std::vector<Person>& persons, TimePoint now) {
    mImpl->newDetections(persons, now);
}

// A window of zero covers everything stored; pruning runs first, so expired records never reach
// the summaries.
std::vector<AggregatedPerson> SlidingWindowAggregator::getAggregations(std::chrono::milliseconds window) {
    return mImpl->getAggregations(window);
}

std::vector<AggregatedPerson> SlidingWindowAggregator::getAggregations(std::chrono::milliseconds window,
                                                                       TimePoint now) {
    return mImpl->getAggregations(window, now);
}

std::chrono::milliseconds SlidingWindowAggregator::getMaxWindowDuration() const {
    return mImpl->getMaxWindowDuration();
}

// The new span applies only from the next call that prunes, so records already stored stay until
// then.
void SlidingWindowAggregator::setMaxWindowDuration(std::chrono::milliseconds maxWindowDuration) {
    mImpl->setMaxWindowDuration(maxWindowDuration);
}

void SlidingWindowAggregator::clean() { mImpl->clean(); }

// --- SlidingWindowBodyAggregator ---

SlidingWindowBodyAggregator::SlidingWindowBodyAggregator(std::chrono::milliseconds maxWindowDuration)
    : mImpl(std::make_unique<SlidingWindowBodyAggregatorImpl>(maxWindowDuration)) {}

// The body family offers only the system-clock overloads here.
void SlidingWindowBodyAggregator::newDetections(const std::vector<Body>& bodies) { mImpl->newDetections(bodies); }

std::vector<AggregatedBody> SlidingWindowBodyAggregator::getAggregations(std::chrono::milliseconds window) {
    return mImpl->getAggregations(window);
}

std::chrono::milliseconds SlidingWindowBodyAggregator::getMaxWindowDuration() const {
    return mImpl->getMaxWindowDuration();
}

void SlidingWindowBodyAggregator::setMaxWindowDuration(std::chrono::milliseconds maxWindowDuration) {
    mImpl->setMaxWindowDuration(maxWindowDuration);
}

void SlidingWindowBodyAggregator::clean() { mImpl->clean(); }

// --- LastDetections ---

LastDetections::LastDetections(std::chrono::milliseconds maxWindowDuration)
    : mImpl(std::make_unique<LastDetectionsImpl>(maxWindowDuration)) {}

// Records already expired on arrival are skipped; every other record replaces its id's stored one,
// even when it is older.
void LastDetections::newDetections(const std::vector<Person>& persons) { mImpl->newDetections(persons); }

void LastDetections::newDetections(const std::vector<Person>& persons, TimePoint now) {
    mImpl->newDetections(persons, now);
}

// Only records from tracks that have lasted at least MIN_TRACK_DURATION are returned; a window of
// zero means the whole maximum span.
std::vector<Person> LastDetections::getLastDetections(std::chrono::milliseconds window) {
    return mImpl->getLastDetections(window);
}

std::vector<Person> LastDetections::getLastDetections(std::chrono::milliseconds window, TimePoint now) {
    return mImpl->getLastDetections(window, now);
}

std::chrono::milliseconds LastDetections::getMaxWindowDuration() const { return mImpl->getMaxWindowDuration(); }

void LastDetections::setMaxWindowDuration(std::chrono::milliseconds maxWindowDuration) {
    mImpl->setMaxWindowDuration(maxWindowDuration);
}

void LastDetections::clean() { mImpl->clean(); }

// --- LastBodyDetections ---

LastBodyDetections::LastBodyDetections(std::chrono::milliseconds maxWindowDuration)
    : mImpl(std::make_unique<LastBodyDetectionsImpl>(maxWindowDuration)) {}

void LastBodyDetections::newDetections(const std::vector<Body>& bodies) { mImpl->newDetections(bodies); }

// Same filtering as the face version, with the window ending at the system clock's now.
std::vector<Body> LastBodyDetections::getLastDetections(std::chrono::milliseconds window) {
    return mImpl->getLastDetections(window);
}

std::chrono::milliseconds LastBodyDetections::getMaxWindowDuration() const { return mImpl->getMaxWindowDuration(); }

void LastBodyDetections::setMaxWindowDuration(std::chrono::milliseconds maxWindowDuration) {
    mImpl->setMaxWindowDuration(maxWindowDuration);
}

void LastBodyDetections::clean() { mImpl->clean(); }

}  // namespace lm
