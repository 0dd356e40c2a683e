#pragma once
// The Cos list: a small intrusive doubly linked list. Each entry is embedded in
// the record that it links and points back at it.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ST_COS_LIST_NODE ST_COS_LIST_NODE;
typedef struct ST_COS_LIST ST_COS_LIST;

struct ST_COS_LIST_NODE {
    ST_COS_LIST_NODE *pstNext;
    ST_COS_LIST_NODE *pstPrev;
    ST_COS_LIST *pstList; /* absent while unlinked */
    void *pvData;         /* the record that holds the entry */
};

struct ST_COS_LIST {
    unsigned int uiCount;
    ST_COS_LIST_NODE *pstTail;
    ST_COS_LIST_NODE *pstHead;
};

/* The iterator of a walk: the entry whose data comes next. */
typedef ST_COS_LIST_NODE *ST_COS_LIST_ITERATOR;

void Cos_list_NodeInit(ST_COS_LIST_NODE *pstNode, void *pvData);
void Cos_List_NodeAddTail(ST_COS_LIST *pstList, ST_COS_LIST_NODE *pstNode);
void Cos_list_NodeRmv(ST_COS_LIST *pstList, ST_COS_LIST_NODE *pstNode);

/* A walk fetches the next entry before it returns the current data, so the
 * caller may remove the record it was just given. */
void *Cos_ListLoopHead(ST_COS_LIST *pstList, ST_COS_LIST_ITERATOR *pstIterator);
void *Cos_ListLoopNext(ST_COS_LIST *pstList, ST_COS_LIST_ITERATOR *pstIterator);

#ifdef __cplusplus
}
#endif
