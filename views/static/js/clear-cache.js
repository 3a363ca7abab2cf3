/* Clear-cache page: clears the cache and shows the new counts. */
(function (window, $) {
  'use strict';
  var vl = window.vl;
  var unknown = 'Unknown error occured.  See application log.';

  $(function () {
    var $page = $('#clear-cache-page');
    if (!$page.length) return;
    var $result = $('#clear-cache-result');
    $('#clear-cache').on('click', function () {
      var $btn = $(this).prop('disabled', true);
      $.ajax({ url: $page.attr('data-clear-route'), method: 'POST', dataType: 'text' })
        .done(function (answer) {
          if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
          var counts = {};
          try { counts = JSON.parse(answer) || {}; } catch (e) { /* shown as empty */ }
          $('#cache-group-count').text(String(counts.groupCount));
          $('#cache-user-count').text(String(counts.userCount));
          $result.empty().append(vl.badge('success', 'Success'));
        })
        .fail(function (xhr) {
          var err = vl.errorOf(xhr);
          $result.empty();
          if (err !== null) $result.append(vl.badge('danger', 'Failed'), $('<span class="ml-2"></span>').text(err));
          else $result.append(vl.badge('danger', 'Error'), $('<span class="ml-2"></span>').text(unknown));
        })
        .always(function () { $btn.prop('disabled', false); });
    });
  });
}(window, jQuery));
