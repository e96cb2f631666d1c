// The record list: FIFO order, empty-list results, ownership of the element
// copies, and the results when memory runs out.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/acquisition.h"

namespace {

struct element {
    uint32_t id;
    uint8_t filler[37]; // an odd size: the copy must take exactly element_size bytes
};

element make_element(uint32_t id) {
    element e{};
    e.id = id;
    for (size_t i = 0; i < sizeof e.filler; ++i) e.filler[i] = static_cast<uint8_t>(id + i);
    return e;
}

// Allocation that fails from a given call on, counting every call.
int g_calls = 0;
int g_fail_from = -1;
void *counting_alloc(size_t bytes) {
    const int call = g_calls++;
    if (g_fail_from >= 0 && call >= g_fail_from) return nullptr;
    return std::malloc(bytes);
}

class RecordList : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(1, init_list(&list_, sizeof(element))); }
    void TearDown() override {
        g_list_alloc = std::malloc;
        destroy_list(&list_);
    }
    // Takes the whole list, oldest first, checking the head before each delete.
    std::vector<uint32_t> drain() {
        std::vector<uint32_t> ids;
        while (const void *head = get_list_data_head(&list_)) {
            ids.push_back(static_cast<const element *>(head)->id);
            EXPECT_EQ(1, delete_list_data_head(&list_));
        }
        return ids;
    }
    data_list list_{};
};

TEST_F(RecordList, NewListIsEmptyRing) {
    ASSERT_NE(nullptr, list_.sentinel);
    EXPECT_EQ(static_cast<int32_t>(sizeof(element)), list_.element_size);
    EXPECT_EQ(list_.sentinel, list_.sentinel->next);
    EXPECT_EQ(list_.sentinel, list_.sentinel->prev);
    EXPECT_EQ(nullptr, list_.sentinel->data);
    EXPECT_EQ(nullptr, get_list_data_head(&list_));
    EXPECT_EQ(-2, delete_list_data_head(&list_));
    EXPECT_EQ(nullptr, get_list_data_head(&list_));
}

TEST_F(RecordList, ElementsComeOutInTheOrderTheyWentIn) {
    for (uint32_t id = 1; id <= 50; ++id) {
        const element e = make_element(id);
        ASSERT_EQ(1, add_list_data_tail(&list_, &e));
        // The head stays the first element however many follow.
        ASSERT_EQ(1u, static_cast<const element *>(get_list_data_head(&list_))->id);
    }
    std::vector<uint32_t> expected;
    for (uint32_t id = 1; id <= 50; ++id) expected.push_back(id);
    EXPECT_EQ(expected, drain());
    EXPECT_EQ(-2, delete_list_data_head(&list_));
}

TEST_F(RecordList, RingLinksRunNewestToOldestOnNext) {
    for (uint32_t id = 1; id <= 3; ++id) {
        const element e = make_element(id);
        ASSERT_EQ(1, add_list_data_tail(&list_, &e));
    }
    std::vector<uint32_t> by_next, by_prev;
    for (list_node *n = list_.sentinel->next; n != list_.sentinel; n = n->next)
        by_next.push_back(static_cast<const element *>(n->data)->id);
    for (list_node *n = list_.sentinel->prev; n != list_.sentinel; n = n->prev)
        by_prev.push_back(static_cast<const element *>(n->data)->id);
    EXPECT_EQ((std::vector<uint32_t>{3, 2, 1}), by_next);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), by_prev);
}

TEST_F(RecordList, InterleavedAddsAndDeletesKeepFifoOrder) {
    std::vector<uint32_t> taken;
    uint32_t next_id = 1;
    for (int round = 0; round < 20; ++round) {
        for (int k = 0; k < 3; ++k) {
            const element e = make_element(next_id++);
            ASSERT_EQ(1, add_list_data_tail(&list_, &e));
        }
        for (int k = 0; k < 2; ++k) {
            taken.push_back(static_cast<const element *>(get_list_data_head(&list_))->id);
            ASSERT_EQ(1, delete_list_data_head(&list_));
        }
    }
    for (uint32_t id : drain()) taken.push_back(id);
    ASSERT_EQ(next_id - 1, taken.size());
    for (uint32_t i = 0; i < taken.size(); ++i) EXPECT_EQ(i + 1, taken[i]);
}

TEST_F(RecordList, AddStoresACopyOfExactlyElementSizeBytes) {
    element e = make_element(7);
    ASSERT_EQ(1, add_list_data_tail(&list_, &e));
    const element original = e;
    e.id = 99; // the caller keeps and may change its own element
    std::memset(e.filler, 0, sizeof e.filler);
    const void *head = get_list_data_head(&list_);
    ASSERT_NE(nullptr, head);
    EXPECT_NE(static_cast<const void *>(&e), head);
    EXPECT_EQ(0, std::memcmp(&original, head, sizeof original));
}

TEST_F(RecordList, DestroyFreesEverythingAndASecondDestroyDoesNothing) {
    for (uint32_t id = 1; id <= 10; ++id) {
        const element e = make_element(id);
        ASSERT_EQ(1, add_list_data_tail(&list_, &e));
    }
    destroy_list(&list_); // the leak checker of the sanitizer build sees any node left
    EXPECT_EQ(nullptr, list_.sentinel);
    EXPECT_EQ(0, list_.element_size);
    destroy_list(&list_);
    EXPECT_EQ(nullptr, list_.sentinel);
    // An absent list gives nothing and takes nothing.
    EXPECT_EQ(nullptr, get_list_data_head(&list_));
    EXPECT_EQ(-2, delete_list_data_head(&list_));
    const element e = make_element(1);
    EXPECT_EQ(-1, add_list_data_tail(&list_, &e));
    // And can be made again.
    ASSERT_EQ(1, init_list(&list_, sizeof(element)));
    EXPECT_EQ(nullptr, get_list_data_head(&list_));
}

TEST_F(RecordList, InitWithoutMemoryLeavesTheRecordUntouched) {
    data_list other{};
    other.element_size = 1234;
    g_calls = 0;
    g_fail_from = 0;
    g_list_alloc = counting_alloc;
    EXPECT_EQ(-1, init_list(&other, 84));
    g_list_alloc = std::malloc;
    EXPECT_EQ(1, g_calls);
    EXPECT_EQ(nullptr, other.sentinel);
    EXPECT_EQ(1234, other.element_size);
}

TEST_F(RecordList, AddWithoutMemoryLeavesTheListUnchanged) {
    for (uint32_t id = 1; id <= 3; ++id) {
        const element e = make_element(id);
        ASSERT_EQ(1, add_list_data_tail(&list_, &e));
    }
    g_calls = 0;
    g_fail_from = 0;
    g_list_alloc = counting_alloc;
    const element e = make_element(4);
    EXPECT_EQ(-1, add_list_data_tail(&list_, &e));
    EXPECT_EQ(-1, add_list_data_tail(&list_, &e));
    g_list_alloc = std::malloc;
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), drain());
    // Memory back: appends work again.
    ASSERT_EQ(1, add_list_data_tail(&list_, &e));
    EXPECT_EQ((std::vector<uint32_t>{4}), drain());
}

TEST_F(RecordList, RemovedNodesAreReusedUpToTheSpareLimit) {
    const uint32_t removed = LIST_SPARE_LIMIT + 10;
    for (uint32_t id = 1; id <= removed; ++id) {
        const element e = make_element(id);
        ASSERT_EQ(1, add_list_data_tail(&list_, &e));
    }
    EXPECT_EQ(removed, drain().size());
    g_calls = 0;
    g_fail_from = -1;
    g_list_alloc = counting_alloc;
    for (uint32_t id = 1; id <= removed; ++id) {
        const element e = make_element(1000 + id);
        ASSERT_EQ(1, add_list_data_tail(&list_, &e));
    }
    g_list_alloc = std::malloc;
    EXPECT_EQ(10, g_calls); // only the nodes beyond the kept ones are new
    // Reused nodes carry their new copies, in order.
    const std::vector<uint32_t> ids = drain();
    ASSERT_EQ(removed, ids.size());
    for (uint32_t i = 0; i < removed; ++i) ASSERT_EQ(1001 + i, ids[i]);
    const element probe = make_element(5000);
    ASSERT_EQ(1, add_list_data_tail(&list_, &probe));
    EXPECT_EQ(0, std::memcmp(&probe, get_list_data_head(&list_), sizeof probe));
}

TEST_F(RecordList, AppendAfterARemovalNeedsNoNewMemory) {
    const element a = make_element(1), b = make_element(2);
    ASSERT_EQ(1, add_list_data_tail(&list_, &a));
    ASSERT_EQ(1, delete_list_data_head(&list_));
    g_calls = 0;
    g_fail_from = 0; // every allocation would fail
    g_list_alloc = counting_alloc;
    EXPECT_EQ(1, add_list_data_tail(&list_, &b));
    EXPECT_EQ(-1, add_list_data_tail(&list_, &a)); // no spare left
    g_list_alloc = std::malloc;
    EXPECT_EQ((std::vector<uint32_t>{2}), drain());
}

} // namespace
