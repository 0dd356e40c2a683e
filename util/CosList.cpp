/*
 * Links caller-owned entries into a list with a head, a tail and a count, and allocates nothing.
 * An entry is initialised, added at the tail and later removed; its pstList field names the list
 * it is in, which is how removal tells a foreign or unlinked entry. Walks keep their position in
 * the caller's iterator. No function locks, so callers that share a list must hold their own lock.
 */
#include "util/CosList.h"

#include <cstdint>

#include "util/CosLog.h"

// The variadic part is the value to return: left out in void functions, nullptr in the walk
// functions.
#define COS_LIST_CHECK_PARAM(func, param, ...)                                                       \
    do {                                                                                             \
        if ((param) == nullptr) {                                                                    \
            Cos_LogPrintf(func, __LINE__, "cos_log", COS_LOG_ERR, "inparam err (%s) == %s",          \
                          "(_VOID *)(" #param ")", "COS_NULL");                                      \
            return __VA_ARGS__;                                                                      \
        }                                                                                            \
    } while (0)

extern "C" {

// Only for an entry that is in no list: its neighbours are not updated.
void Cos_list_NodeInit(ST_COS_LIST_NODE *pstNode, void *pvData)
{
    COS_LIST_CHECK_PARAM("Cos_list_NodeInit", pstNode);
    pstNode->pstNext = nullptr;
    pstNode->pstPrev = nullptr;
    pstNode->pstList = nullptr;
    pstNode->pvData = pvData;
}

void Cos_List_NodeAddTail(ST_COS_LIST *pstList, ST_COS_LIST_NODE *pstNode)
{
    COS_LIST_CHECK_PARAM("Cos_List_NodeAddTail", pstList);
    COS_LIST_CHECK_PARAM("Cos_List_NodeAddTail", pstNode);
    pstNode->pstNext = nullptr;
    pstNode->pstList = pstList;
    // With A and B linked, adding C sets C's previous to B, B's next to C and the tail to C. In an
    // empty list the tail is null, so the entry becomes the head too.
    pstNode->pstPrev = pstList->pstTail;
    if (pstList->pstTail)
        pstList->pstTail->pstNext = pstNode;
    else
        pstList->pstHead = pstNode;
    pstList->uiCount++;
    pstList->pstTail = pstNode;
}

void Cos_list_NodeRmv(ST_COS_LIST *pstList, ST_COS_LIST_NODE *pstNode)
{
    COS_LIST_CHECK_PARAM("Cos_list_NodeRmv", pstList);
    COS_LIST_CHECK_PARAM("Cos_list_NodeRmv", pstNode);
    // An entry that was already removed has a null pstList, so a second removal ends here with a
    // log line and leaves the count alone.
    if (pstNode->pstList != pstList) {
        // Pointers are printed in full: a 32-bit conversion of a pointer is undefined.
        Cos_LogPrintf("Cos_list_NodeRmv", __LINE__, "cos_log", COS_LOG_ERR,
                      "pstNode in error pstList,list:0x%lx,node-list:0x%lx",
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pstList)),
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pstNode->pstList)));
        return;
    }
    // A missing neighbour means an end of the list, so the head or tail moves instead. Removing
    // the sole entry sets both to null.
    if (pstNode->pstPrev)
        pstNode->pstPrev->pstNext = pstNode->pstNext;
    else
        pstList->pstHead = pstNode->pstNext;
    if (pstNode->pstNext)
        pstNode->pstNext->pstPrev = pstNode->pstPrev;
    else
        pstList->pstTail = pstNode->pstPrev;
    if (pstList->uiCount > 0) pstList->uiCount--;
    pstNode->pstNext = nullptr;
    pstNode->pstPrev = nullptr;
    pstNode->pstList = nullptr;
    // The data pointer goes too, so the entry needs Cos_list_NodeInit before it is added again.
    pstNode->pvData = nullptr;
}

// Null means the end of the walk, so an entry whose pvData is null would stop a caller's loop
// early.
void *Cos_ListLoopHead(ST_COS_LIST *pstList, ST_COS_LIST_ITERATOR *pstIterator)
{
    COS_LIST_CHECK_PARAM("Cos_ListLoopHead", pstList, nullptr);
    COS_LIST_CHECK_PARAM("Cos_ListLoopHead", pstIterator, nullptr);
    ST_COS_LIST_NODE *pstHead = pstList->pstHead;
    if (!pstHead) {
        *pstIterator = nullptr;
        return nullptr;
    }
    *pstIterator = pstHead->pstNext;
    return pstHead->pvData;
}

void *Cos_ListLoopNext(ST_COS_LIST *pstList, ST_COS_LIST_ITERATOR *pstIterator)
{
    COS_LIST_CHECK_PARAM("Cos_ListLoopNext", pstList, nullptr);
    COS_LIST_CHECK_PARAM("Cos_ListLoopNext", pstIterator, nullptr);
    ST_COS_LIST_NODE *pstCurrent = *pstIterator;
    // The iterator is null after the last entry, and further calls keep returning null.
    if (!pstCurrent) return nullptr;
    *pstIterator = pstCurrent->pstNext;
    return pstCurrent->pvData;
}

} // extern "C"
