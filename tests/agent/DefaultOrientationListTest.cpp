// The list of holding windows: insertion order, lookups through the index while entries come and
// go, and a full heap. Unit tests of the product code against a plain reference list.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "agent/DefaultOrientationList.h"
#include "support/Programs.h"

namespace {

HWND Handle(uintptr_t value) { return reinterpret_cast<HWND>(value); }

std::vector<HWND> InOrder(const DefaultOrientationList& list)
{
    std::vector<HWND> result;
    for (DefaultOrientationNode* node = list.first; node != nullptr; node = node->next) {
        result.push_back(node->window);
    }
    return result;
}

std::vector<HWND> Backwards(const DefaultOrientationList& list)
{
    std::vector<HWND> result;
    for (DefaultOrientationNode* node = list.last; node != nullptr; node = node->previous) {
        result.push_back(node->window);
    }
    return result;
}

class DefaultOrientationListTest : public ::testing::Test {
protected:
    void TearDown() override { FreeDefaultOrientationList(list_); }

    // The list agrees with the reference in both directions, and every listed handle, and no
    // other, is found.
    void ExpectSameAs(const std::vector<HWND>& reference, const std::vector<HWND>& probes)
    {
        ASSERT_EQ(InOrder(list_), reference);
        std::vector<HWND> reversed(reference.rbegin(), reference.rend());
        ASSERT_EQ(Backwards(list_), reversed);
        ASSERT_EQ(list_.count, reference.size());
        for (HWND probe : probes) {
            DefaultOrientationNode* node = FindDefaultOrientationNode(list_, probe);
            bool listed = std::find(reference.begin(), reference.end(), probe) != reference.end();
            ASSERT_EQ(node != nullptr, listed) << probe;
            if (node != nullptr) {
                ASSERT_EQ(node->window, probe);
            }
        }
    }

    winsim::Machine machine_;
    DefaultOrientationList list_;
};

TEST_F(DefaultOrientationListTest, AgreesWithAPlainListThroughMixedAdditionsAndRemovals)
{
    // Handles that share their low bits, as window handles do, and a few arbitrary ones; null
    // is a handle like any other.
    std::vector<HWND> pool;
    for (uintptr_t i = 0; i < 300; ++i) {
        pool.push_back(Handle(0x10000 * i));
        pool.push_back(Handle(0x10010 + 4 * i));
    }
    std::mt19937 random(7);
    std::vector<HWND> reference;
    for (int step = 0; step < 6000; ++step) {
        HWND handle = pool[random() % pool.size()];
        auto found = std::find(reference.begin(), reference.end(), handle);
        if (found == reference.end() && random() % 3 != 0) {
            ASSERT_TRUE(AppendDefaultOrientationNode(list_, handle));
            reference.push_back(handle);
        } else if (found != reference.end()) {
            RemoveDefaultOrientationNode(list_, FindDefaultOrientationNode(list_, handle));
            reference.erase(found);
        }
        if (step % 500 == 0) {
            ExpectSameAs(reference, pool);
        }
    }
    ExpectSameAs(reference, pool);
    // Emptied by removals, the list takes new entries again.
    while (!reference.empty()) {
        RemoveDefaultOrientationNode(list_, FindDefaultOrientationNode(list_, reference.front()));
        reference.erase(reference.begin());
    }
    ExpectSameAs(reference, pool);
    ASSERT_TRUE(AppendDefaultOrientationNode(list_, Handle(0)));
    ExpectSameAs({Handle(0)}, pool);
}

TEST_F(DefaultOrientationListTest, RemovingFromTheMiddleOfARunKeepsTheLaterEntriesFindable)
{
    // Enough handles for long runs in a small index, removed front, back and middle.
    std::vector<HWND> reference;
    for (uintptr_t i = 1; i <= 7; ++i) {
        reference.push_back(Handle(i << 20));
        ASSERT_TRUE(AppendDefaultOrientationNode(list_, reference.back()));
    }
    for (size_t index : {3u, 0u, 4u, 1u}) {
        RemoveDefaultOrientationNode(list_, FindDefaultOrientationNode(list_, reference[index]));
        reference.erase(reference.begin() + static_cast<long>(index));
        std::vector<HWND> probes;
        for (uintptr_t i = 1; i <= 7; ++i) {
            probes.push_back(Handle(i << 20));
        }
        ExpectSameAs(reference, probes);
    }
}

TEST_F(DefaultOrientationListTest, AnEmptiedListGivesBackItsIndexAndFillsAgain)
{
    std::vector<HWND> reference;
    for (uintptr_t i = 1; i <= 40; ++i) {
        reference.push_back(Handle(i * 16));
        ASSERT_TRUE(AppendDefaultOrientationNode(list_, reference.back()));
    }
    ASSERT_EQ(list_.slotCount, 128u);
    for (HWND window : reference) {
        RemoveDefaultOrientationNode(list_, FindDefaultOrientationNode(list_, window));
    }
    EXPECT_EQ(list_.slots, nullptr);
    EXPECT_EQ(list_.slotCount, 0u);
    ExpectSameAs({}, {reference.front(), reference.back()});

    ASSERT_TRUE(AppendDefaultOrientationNode(list_, reference.back()));
    EXPECT_EQ(list_.slotCount, 16u);
    ExpectSameAs({reference.back()}, {reference.front(), reference.back()});
}

TEST_F(DefaultOrientationListTest, AFullHeapLeavesTheListAsItWas)
{
    std::vector<HWND> reference;
    for (uintptr_t i = 1; i <= 8; ++i) {
        reference.push_back(Handle(i * 16));
        ASSERT_TRUE(AppendDefaultOrientationNode(list_, reference.back()));
    }
    ASSERT_EQ(list_.slotCount, 16u);

    // No memory at all: nothing is added.
    machine_.faults["HeapAlloc"] = [](winsim::Process&) { return true; };
    EXPECT_FALSE(AppendDefaultOrientationNode(list_, Handle(0x900)));
    ExpectSameAs(reference, {Handle(0x900)});

    // The index cannot grow but nodes can be had: every allocation but a node's fails. The list
    // goes on filling while a slot stays free.
    machine_.faults["HeapAlloc"] = [](const winsim::FaultCall& call) {
        return call.detail != std::to_string(sizeof(DefaultOrientationNode));
    };
    int added = 0;
    for (uintptr_t i = 9; i <= 20; ++i) {
        if (!AppendDefaultOrientationNode(list_, Handle(i * 16))) {
            break;
        }
        reference.push_back(Handle(i * 16));
        ++added;
    }
    machine_.faults.clear();
    EXPECT_EQ(added, 7);
    EXPECT_EQ(list_.slotCount, 16u);
    std::vector<HWND> probes;
    for (uintptr_t i = 1; i <= 20; ++i) {
        probes.push_back(Handle(i * 16));
    }
    ExpectSameAs(reference, probes);

    // With memory again it grows as before.
    ASSERT_TRUE(AppendDefaultOrientationNode(list_, Handle(0x1000)));
    reference.push_back(Handle(0x1000));
    EXPECT_EQ(list_.slotCount, 32u);
    probes.push_back(Handle(0x1000));
    ExpectSameAs(reference, probes);
}

}  // namespace
